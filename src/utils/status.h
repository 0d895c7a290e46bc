// Status and Result<T>: the error values that travel with every result in
// this program. Nothing throws across a component border; a failure is an
// ordinary return value.
//
// A Status is either ok or an error of one kind:
//   kGeneric  - any failure described by its text alone;
//   kClient   - the request never got an answer or was refused before it was
//               sent (the store client's "client error"; text = message);
//   kService  - a remote service answered with an error; carries the code,
//               message, request id and HTTP status. Its text is
//               "[Code: <code>; Message: <message>; RequestId: <id>]".
// Besides its kind, an error may carry an ErrorCode. Code that decides what
// to do next tests the code (IsCode / the predicates), never the message
// text: texts are for people and may be reworded.
// Status values are immutable after construction and safe to copy between
// threads.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace fl {

enum class ErrorKind { kOk = 0, kGeneric, kClient, kService };

// What went wrong, for the callers that act on it. kUnknown is the code of
// every error built without one.
enum class ErrorCode {
  kOk = 0,
  kUnknown,
  kShutdown,           // the peer or this process is stopping
  kDeadlineExceeded,   // a time limit passed before an answer
  kUnavailable,        // no usable connection (refused, reset, closed)
  kInvalidArgument,    // malformed or out-of-range input
  kResourceExhausted,  // a size, count or capacity limit was reached
  kNotFound,
  kPermissionDenied,   // a token or credential was refused
  kInternal,
  kFailedPrecondition,  // the state an operation was pinned to no longer holds
};

class [[nodiscard]] Status {
 public:
  // An ok status.
  Status() = default;

  static Status OK() { return Status(); }
  // A generic error whose text is `message`.
  static Status Error(std::string message) {
    return Status(ErrorKind::kGeneric, std::move(message), {}, {}, 0);
  }
  // A generic error with a code that callers may act on.
  static Status Error(ErrorCode code, std::string message) {
    return Status(ErrorKind::kGeneric, std::move(message), {}, {}, 0, code);
  }
  // A client error (no answer, or refused before sending).
  static Status ClientError(std::string message) {
    return Status(ErrorKind::kClient, std::move(message), {}, {}, 0);
  }
  static Status ClientError(ErrorCode code, std::string message) {
    return Status(ErrorKind::kClient, std::move(message), {}, {}, 0, code);
  }
  // A service error answered by a remote service.
  // `error_code` lets callers act on the kind of refusal (not found, denied,
  // unavailable) without reading the service's own code.
  static Status ServiceError(std::string code, std::string message, std::string request_id,
                             int http_status, ErrorCode error_code = ErrorCode::kUnknown) {
    return Status(ErrorKind::kService, std::move(message), std::move(code),
                  std::move(request_id), http_status, error_code);
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;  // say ok() explicitly
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOk; }
  bool IsClientError() const { return kind() == ErrorKind::kClient; }
  bool IsServiceError() const { return kind() == ErrorKind::kService; }
  // kOk for ok, kUnknown for an error built without a code.
  ErrorCode error_code() const { return rep_ ? rep_->error_code : ErrorCode::kOk; }
  bool IsCode(ErrorCode c) const { return error_code() == c; }

  // The message (for a service error: its Message field only).
  const std::string& message() const { return rep_ ? rep_->message : Empty(); }
  const std::string& code() const { return rep_ ? rep_->code : Empty(); }
  const std::string& request_id() const { return rep_ ? rep_->request_id : Empty(); }
  int http_status() const { return rep_ ? rep_->http_status : 0; }

  // The error's text as printed in messages; "" for ok.
  std::string ToString() const {
    if (!rep_) return {};
    if (rep_->kind == ErrorKind::kService) {
      return "[Code: " + rep_->code + "; Message: " + rep_->message +
             "; RequestId: " + rep_->request_id + "]";
    }
    return rep_->message;
  }

  // Marks a status as deliberately ignored.
  void IgnoreError() const {}

  friend bool operator==(const Status& a, const Status& b) {
    if (a.ok() || b.ok()) return a.ok() == b.ok();
    return a.rep_->kind == b.rep_->kind && a.rep_->message == b.rep_->message &&
           a.rep_->code == b.rep_->code && a.rep_->request_id == b.rep_->request_id &&
           a.rep_->http_status == b.rep_->http_status && a.rep_->error_code == b.rep_->error_code;
  }

 private:
  struct Rep {
    ErrorKind kind;
    std::string message;
    std::string code;
    std::string request_id;
    int http_status;
    ErrorCode error_code;
  };
  Status(ErrorKind kind, std::string message, std::string code, std::string request_id,
         int http_status, ErrorCode error_code = ErrorCode::kUnknown)
      : rep_(std::make_shared<const Rep>(Rep{kind, std::move(message), std::move(code),
                                             std::move(request_id), http_status, error_code})) {}
  static const std::string& Empty() {
    static const std::string* const kEmpty = new std::string();
    return *kEmpty;
  }

  std::shared_ptr<const Rep> rep_;
};

// A value of T or an error Status. A Result built from an ok Status is a
// programming error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an ok Status");
    if (std::get<1>(v_).ok()) v_.template emplace<1>(Status::Error("ok status used as error"));
  }

  bool ok() const { return v_.index() == 0; }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace fl

// Returns the status of `expr` from the enclosing function when it is an error.
#define FL_RETURN_IF_ERROR(expr)            \
  do {                                      \
    ::fl::Status fl_status_ = (expr);       \
    if (!fl_status_.ok()) return fl_status_; \
  } while (0)

#define FL_STATUS_CONCAT_INNER_(a, b) a##b
#define FL_STATUS_CONCAT_(a, b) FL_STATUS_CONCAT_INNER_(a, b)

// `FL_ASSIGN_OR_RETURN(auto x, MakeX());` declares (or assigns) `x` from the
// value of a Result, or returns its status from the enclosing function.
#define FL_ASSIGN_OR_RETURN(lhs, expr) \
  FL_ASSIGN_OR_RETURN_IMPL_(FL_STATUS_CONCAT_(fl_result_, __LINE__), lhs, expr)
#define FL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()
