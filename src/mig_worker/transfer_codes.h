// The worker's printed-name tables of source kinds and overwrite strategies,
// and how an object is written. The tables are built once on first use and
// never change, so any thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/transfer_codes.h"

namespace fl::mig_worker {

// How the worker writes an object to the destination.
using UploadObjectType = int32_t;
inline constexpr UploadObjectType PUT_OBJECT = 0;
inline constexpr UploadObjectType MULTIPART_UPLOAD = 1;
inline constexpr UploadObjectType FETCH_OBJECT = 2;

// Source kind -> its constant's name ("MIGRATE_FROM_S3_TO_TAV"), as the
// access log prints it.
const std::map<int32_t, std::string>& DataSourceTypeMap();
// Printed name of a source kind; "" for an unknown kind.
std::string DataSourceTypeName(int32_t src_type);

// Strategy -> its name ("FORCE_OVERWRITE", "KEEP_DESTINATION", "KEEP_NEWER").
const std::map<int32_t, std::string>& StrategyTypeMap();
// Printed name of a strategy; "" for an unknown value.
std::string StrategyTypeName(int32_t strategy);

}  // namespace fl::mig_worker
