// QuotaCfg: a quota of the task manager's flow control, or a window's
// running totals. Plain value type.
#pragma once

#include <cstdint>
#include <string>

#include "utils/strformat.h"

namespace fl::common {

struct QuotaCfg {
  int64_t Qps = 0;                  // transfers per second (or admitted in the window)
  int64_t Bandwidth = 0;            // bytes per second (or admitted in the window)
  int64_t FlowcontrolInterval = 0;  // window length in seconds

  friend bool operator==(const QuotaCfg&, const QuotaCfg&) = default;
  // What %#v prints.
  std::string GoString() const {
    return Sprintf("common.QuotaCfg{Qps:%d, Bandwidth:%d, FlowcontrolInterval:%d}", Qps,
                   Bandwidth, FlowcontrolInterval);
  }
};

}  // namespace fl::common
