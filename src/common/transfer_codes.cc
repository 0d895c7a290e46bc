/*
 * Holds two lookup tables of the transfer model and the functions that query them: provider name
 * to source kind, and worker result code to printed name. Both lookups treat an unlisted key as an
 * ordinary result, 0 or an empty string, so a caller has to test for it; no error is raised.
 */
#include "common/transfer_codes.h"

#include <cctype>

namespace fl::common {

const std::map<std::string, int32_t, std::less<>>& CloudType() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction. The language makes the first-use initialization thread-safe.
  static const auto* const kTable = new std::map<std::string, int32_t, std::less<>>{
      {"COS", MIGRATE_FROM_COS_TO_TAV},   {"OSS", MIGRATE_FROM_OSS_TO_TAV},
      {"OBS", MIGRATE_FROM_OBS_TO_TAV},   {"KODO", MIGRATE_FROM_KODO_TO_TAV},
      {"FDS", MIGRATE_FROM_FDS_TO_TAV},   {"S3", MIGRATE_FROM_S3_TO_TAV},
      {"KS3", MIGRATE_FROM_KS3_TO_TAV},   {"TAV", MIGRATE_FROM_TAV_TO_TAV},
      {"HTTP", MIGRATE_FROM_HTTP_TO_TAV}, {"TOS", MIGRATE_FROM_TOS_TO_TAV},
  };
  return *kTable;
}

int32_t CloudTypeOf(std::string_view provider) {
  std::string upper(provider);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a non-ASCII byte can be as a plain char. "Kodo" becomes "KODO" and yields 4.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto& table = CloudType();
  auto it = table.find(upper);
  return it == table.end() ? 0 : it->second;
}

const std::map<int32_t, std::string>& WorkerErrorsMap() {
  static const auto* const kTable = new std::map<int32_t, std::string>{
      {TAV_OK, "TAV_OK"},
      {TAV_PUT_OBJECT_ERROR, "TAV_PUT_OBJECT_ERROR"},
      {TAV_NEW_BODY_STREAM_ERROR, "TAV_NEW_BODY_STREAM_ERROR"},
      {TAV_INIT_MULTIPART_UPLOAD_ERROR, "TAV_INIT_MULTIPART_UPLOAD_ERROR"},
      {TAV_MULTIPART_UPLOAD_ERROR, "TAV_MULTIPART_UPLOAD_ERROR"},
      {TAV_COMPLETE_MULTIPART_UPLOAD_ERROR, "TAV_COMPLETE_MULTIPART_UPLOAD_ERROR"},
      {MAXIMUM_PART_LIMIT_EXCEEDED, "MAXIMUM_PART_LIMIT_EXCEEDED"},
      {GET_OBJECT_META_ERROR, "GET_OBJECT_META_ERROR"},
      // The printed name differs from the constant's on purpose: access-log
      // readers know this code under the shorter name.
      {GET_SRC_OBJECT_LASTMODIFIED_ERROR, "GET_OBJECT_LASTMODIFIED_ERROR"},
      {GET_OBJECT_ERROR, "GET_OBJECT_ERROR"},
      {INIT_TASK_INSTANCE_ERROR, "INIT_TASK_INSTANCE_ERROR"},
      {DESTINATION_STORAGE_CLASS_ERROR, "DESTINATION_STORAGE_CLASS_ERROR"},
      {CONTENT_LENGTH_NOT_EQUAL, "CONTENT_LENGTH_NOT_EQUAL"},
      {GET_DST_OBJECT_LASTMODIFIED_ERROR, "GET_DST_OBJECT_LASTMODIFIED_ERROR"},
      {NOT_SUPPORT_UPLOAD_TYPE_ERROR, "NOT_SUPPORT_UPLOAD_TYPE_ERROR"},
      {OBJECT_SIZE_OUT_OF_RANGE, "OBJECT_SIZE_OUT_OF_RANGE"},
      {TAV_CHECK_OBJECT_ERROR, "TAV_CHECK_OBJECT_ERROR"},
      {TAV_PUT_ACL_ERROR, "TAV_PUT_ACL_ERROR"},
  };
  return *kTable;
}

std::string WorkerErrorName(int32_t code) {
  auto it = WorkerErrorsMap().find(code);
  return it == WorkerErrorsMap().end() ? std::string() : it->second;
}

}  // namespace fl::common
