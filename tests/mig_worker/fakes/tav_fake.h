// Another tav bucket as the same-store source sees it: the store simulator
// (tools/tav_sim) run as a child process, with objects written through the
// store client. One simulator serves the whole test program (starting and
// stopping one per test would cost seconds each); every fake works in a
// bucket of its own, so tests do not see each other's objects.
//
// The simulator injects error answers (403 for kForbidden) but cannot cut a
// body short or ignore a Range, so those faults are reported unsupported.
// It keeps no restore status, so there is no restored archived object.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mig_worker/source_fake_testutil.h"
#include "mig_worker/tav_data_source.h"
#include "qmx/core/body.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::testing {

class TavFake : public SourceFake {
 public:
  TavFake() {
    static std::atomic<int> next{0};
    bucket_ = "contract-src-" + std::to_string(next.fetch_add(1));
  }
  ~TavFake() override {
    if (Sim().ok()) Sim().ClearFaults();
  }

  std::string Provider() const override { return "TAV"; }
  std::string Start() override {
    if (!Sim().ok()) return Sim().error();
    if (!Sim().ClearFaults()) return "tav-sim: cannot clear faults";
    auto c = mig_worker::getTavClient(Sim().ak(), Sim().sk(), Sim().endpoint());
    if (!c.ok()) return c.status().ToString();
    client_ = *c;
    return "";
  }
  void Put(const std::string& key, FakeObject obj) override {
    qmx::tav::api::PutObjectArgs args;
    args.StorageClass = obj.storage_class;
    args.CannedAcl = obj.public_read ? "public-read" : "private";
    args.ContentType = obj.content_type;
    args.UserMeta = obj.user_meta;
    Result<qmx::Body> body = qmx::NewBodyFromBytes(obj.content);
    if (!body.ok()) {
      ADD_FAILURE() << body.status().ToString();
      return;
    }
    auto put = qmx::tav::api::PutObject(*client_, bucket_, key, &*body, &args);
    if (!put.ok()) ADD_FAILURE() << "tav-sim put " << key << ": " << put.status().ToString();
  }
  bool Supports(FakeFault fault) const override {
    return fault == FakeFault::kNone || fault == FakeFault::kForbidden;
  }
  void SetFault(FakeFault fault) override {
    if (fault == FakeFault::kForbidden) {
      Sim().SetFaults({{"error_fraction", 1.0},
                       {"error_status", 403},
                       {"error_code", "AccessDenied"}});
    } else {
      Sim().ClearFaults();
    }
  }
  // This fake's bucket's requests from the simulator's log (which holds no
  // Authorization header).
  std::vector<FakeRequest> Requests() const override {
    std::vector<FakeRequest> out;
    nlohmann::json log = Sim().Requests();
    if (!log.is_array()) return out;
    for (const nlohmann::json& r : log) {
      const std::string path = r.value("path", "");
      if (!path.starts_with("/" + bucket_ + "/")) continue;
      FakeRequest fr;
      fr.method = r.value("method", "");
      fr.path = path;
      if (r.contains("params")) {
        for (const auto& [k, v] : r["params"].items()) fr.params.emplace(k, v.get<std::string>());
      }
      if (r.contains("headers")) {
        for (const auto& [k, v] : r["headers"].items()) fr.headers.emplace(k, v.get<std::string>());
      }
      out.push_back(std::move(fr));
    }
    return out;
  }
  common::TaskInfo Task(const std::string& key, int64_t size) const override {
    common::TaskInfo t;
    t.SrcType = 8;
    t.SrcAk = Sim().ak();
    t.SrcSk = Sim().sk();
    t.SrcEndpoint = Sim().endpoint();
    t.SrcBucketName = bucket_;
    t.SrcObjectName = key;
    t.SrcStorageClass = "STANDARD";
    t.DstObjectName = key;
    t.DstAcl = "private";
    t.ObjectSize = size;
    return t;
  }
  // A public object becomes "public-read"; a private one leaves the choice
  // empty (only a grant to everyone is copied).
  std::optional<std::pair<std::string, std::string>> AclResults() const override {
    return std::make_pair(std::string("public-read"), std::string());
  }

  static TavSim& Sim() {
    static TavSim sim;  // stopped when the program exits
    return sim;
  }

 private:
  std::string bucket_;
  std::shared_ptr<qmx::tav::Client> client_;
};

inline std::unique_ptr<SourceFake> MakeTavFake() { return std::make_unique<TavFake>(); }

}  // namespace fl::testing
