// Helpers shared by the operation files of the tav api: request set-up
// (optional headers, storage class, ACL, user metadata), metadata read from
// response headers, and JSON member decoding with the store's rules (member
// names matched without regard to case, later members winning, null leaving
// a field alone, a member of the wrong type failing the decode).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qmx/core/request.h"
#include "qmx/services/tav/api/model.h"
#include "utils/status.h"

namespace fl::qmx::tav::api::internal {

// Answers are decoded into the sorted JSON type: building it is linear-
// logarithmic in the number of members, where the order-keeping type scans
// every earlier key on each insert. Members then come in name order, so of
// two names differing only in case the later in byte order wins.
using Json = nlohmann::json;
// Request bodies this program writes keep their members in the order
// written: that order is part of the format.
using OrderedJson = nlohmann::ordered_json;

// "/" + bucket + "/" + object.
std::string ObjectPath(const std::string& bucket, const std::string& object);

// Sets the header only when `value` is not empty.
void SetOptionalHeader(QmxRequest* request, const char* name, const std::string& value);

// "x-qmx-storage-class" for a valid class; "invalid storage class value: <v>".
Status SetStorageClass(QmxRequest* request, const std::string& storage_class);
// "x-qmx-acl" for a valid canned ACL; "invalid canned acl value: <v>".
Status SetCannedAcl(QmxRequest* request, const std::string& canned_acl);
// "x-qmx-meta-<key>" per entry with a non-empty key; "MetadataTooLarge"
// when one entry's key and value together exceed the limit (nothing set).
Status SetUserMetadata(QmxRequest* request, const std::map<std::string, std::string>& meta);

// Drops every leading and trailing double quote.
std::string TrimQuotes(std::string_view s);

// Fills the metadata fields shared by HEAD and GET from the response headers.
void FillObjectMeta(const QmxResponse& response, ObjectMeta* meta);

// Decodes `value` into the C++ type, as a JSON decoder of the store's records
// does. `field` names the member in error texts.
Status DecodeString(const Json& value, std::string_view field, std::string* out);
Status DecodeInt(const Json& value, std::string_view field, int* out);
Status DecodeStringList(const Json& value, std::string_view field,
                        std::vector<std::string>* out);

// Calls `fn(name, value)` for every member of the object `value` whose name
// matches one of `names` without regard to case (`name` is the entry of
// `names`). A null is decoded as nothing; any non-object is an error.
template <typename Fn>
Status ForEachMember(const Json& value, std::string_view record,
                     std::initializer_list<std::string_view> names, Fn fn) {
  if (value.is_null()) return Status::OK();
  if (!value.is_object()) {
    return Status::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                         " into " + std::string(record));
  }
  for (const auto& [key, member] : value.items()) {
    for (std::string_view name : names) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        FL_RETURN_IF_ERROR(fn(name, member));
        break;
      }
    }
  }
  return Status::OK();
}

}  // namespace fl::qmx::tav::api::internal
