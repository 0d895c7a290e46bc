// The one table of source adapters: source kind -> constructor. Adding a
// provider means adding its adapter files and one row here; nothing
// registers itself.
#include <array>

#include "mig_worker/cos_data_source.h"
#include "mig_worker/data_source.h"
#include "mig_worker/fds_data_source.h"
#include "mig_worker/http_data_source.h"
#include "mig_worker/kodo_data_source.h"
#include "mig_worker/ks3_data_source.h"
#include "mig_worker/obs_data_source.h"
#include "mig_worker/oss_data_source.h"
#include "mig_worker/s3_data_source.h"
#include "mig_worker/tav_data_source.h"
#include "mig_worker/tos_data_source.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

using Constructor = Result<std::unique_ptr<DataSource>> (*)(common::TaskInfo&, uint32_t);

struct AdapterRow {
  int32_t srcType;
  Constructor make;  // null: the provider's adapter is not in this build
};

Result<std::unique_ptr<DataSource>> MakeHttp(common::TaskInfo& task, uint32_t logid) {
  return NewHttpDataSource(task, logid);
}

Result<std::unique_ptr<DataSource>> MakeKodo(common::TaskInfo& task, uint32_t logid) {
  return NewKodoDataSource(task, logid);
}

constexpr std::array<AdapterRow, 10> kAdapters = {{
    {1, &NewCosDataSource},   // COS
    {2, &NewOssDataSource},   // OSS
    {3, &NewObsDataSource},   // OBS
    {4, &MakeKodo},           // KODO
    {5, &NewFdsDataSource},   // FDS
    {6, &NewS3DataSource},    // S3
    {7, &NewKs3DataSource},   // KS3
    {8, &NewTavDataSource},   // TAV
    {9, &MakeHttp},           // HTTP
    {10, &NewTosDataSource},  // TOS
}};

}  // namespace

Result<std::unique_ptr<DataSource>> newDataSource(common::TaskInfo& task, uint32_t logid) {
  for (const AdapterRow& row : kAdapters) {
    if (row.srcType == task.SrcType && row.make != nullptr) return row.make(task, logid);
  }
  return Status::Error(ErrorCode::kInvalidArgument,
                       Sprintf("taskType: %d not suppost", task.SrcType));
}

}  // namespace fl::mig_worker
