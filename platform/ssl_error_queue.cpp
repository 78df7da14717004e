// SPDX-License-Identifier: Apache-2.0
#include "ssl_error_queue.h"

#include "ossl_gate.h"

namespace vq::platform {

SslErrorsSetAside::SslErrorsSetAside() : look_at_end_(true) {
  OsslCall gate;
  if (ERR_peek_error() != 0) Take();
  calls_ = 1;  // what is queued from here on is the library's
}

void SslErrorsSetAside::Take() {
  if (calls_ > 0) {
    ERR_clear_error();
    return;
  }
  // An application that marked its queue before calling us (ERR_set_mark,
  // then ERR_pop_to_mark after the call) must find its marks again: without
  // them its pop would wipe its own errors with ours. The queue can be read
  // only from its oldest end, which drops the marks, and nothing tells where
  // they stood; the one place an application can set one right before its
  // call is the newest error, so that is where they are put back.
  while (ERR_clear_last_mark() != 0) ++marks_;
  const char* file = nullptr;
  const char* func = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
    const bool has_data = (flags & ERR_TXT_STRING) != 0 && data != nullptr;
    saved_.push_back(Saved{code, file != nullptr ? file : "", func != nullptr ? func : "",
                           has_data ? data : "", line, has_data});
  }
}

void SslErrorsSetAside::PutBack() {
  OsslCall gate;
  if (ERR_peek_error() != 0) ERR_clear_error();
  for (const Saved& e : saved_) {
    ERR_new();
    ERR_set_debug(e.file.empty() ? nullptr : e.file.c_str(), e.line, e.func.empty() ? nullptr : e.func.c_str());
    // A system error keeps its errno as its reason under ERR_LIB_SYS.
    const int lib = ERR_SYSTEM_ERROR(e.code) ? ERR_LIB_SYS : ERR_GET_LIB(e.code);
    if (e.has_data)
      ERR_set_error(lib, ERR_GET_REASON(e.code), "%s", e.data.c_str());
    else
      ERR_set_error(lib, ERR_GET_REASON(e.code), nullptr);
  }
  for (int i = 0; i < marks_; ++i) ERR_set_mark();
}

void DropOwnSslErrors() {
  OsslCall gate;
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace vq::platform
