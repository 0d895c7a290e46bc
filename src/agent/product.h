// Product constants of the agent: its version, the web address printed by
// "-v", and the control-plane endpoint used when the configuration names none.
#pragma once

namespace fl::agent {

// Printed by "-v" as "ferrolane agent v<version> from <address>".
inline constexpr const char kAgentVersion[] = "1.0.4";
inline constexpr const char kProductWebAddress[] = "https://www.tavcloud.com/product/ferrolane";

// Endpoint of the control-plane API when Server.Host is empty. It carries
// its scheme: an endpoint without one is reached over plain http, and the
// control-plane calls carry the account's signed requests.
inline constexpr const char kDefaultControlPlaneHost[] = "https://ferrolane-api.tavcloud.com";
// Path prefix of every control-plane request when Server.Path is empty.
inline constexpr const char kDefaultControlPlanePath[] = "/v1/agent";

}  // namespace fl::agent
