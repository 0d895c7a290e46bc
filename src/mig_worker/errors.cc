/*
 * Builds one table from transfer result code to printed name and answers lookups from it. The
 * first call to either function creates the table; after that it is only read, so callers on
 * several threads need no lock.
 */
#include "mig_worker/errors.h"

namespace fl::mig_worker {

const std::map<int32_t, std::string>& WorkerErrorsMap() {
  // Allocated once and not deleted, so the reference handed out stays valid even for code that
  // runs during static destruction. C++ makes the initialization of a function-local static
  // thread-safe.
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
  // A code without a row yields an empty string rather than an error; find leaves the table
  // unchanged, where operator[] would insert.
  auto it = WorkerErrorsMap().find(code);
  return it == WorkerErrorsMap().end() ? std::string() : it->second;
}

}  // namespace fl::mig_worker
