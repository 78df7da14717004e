// SPDX-License-Identifier: Apache-2.0
// hsmlog_api.cpp - exported HSM log calls: log, check, hand over.
#include "core/api_guard.h"
#include "core/checks.h"
#include "core/lib_log.h"
#include "hsmlog/log_line.h"
#include "hsmlog/log_stream.h"
#include "velkor.h"

// Checks the session before the callback, then starts the log stream and passes its events to
// fnCallback. pParam is handed on unchanged.
VQ_EXPORT int DGetLogEvents(HSESSIONCTX hSession, LogEventCallback fnCallback, void* pParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p callback=%p param=%p", hSession, reinterpret_cast<void*>(fnCallback),
               pParam);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && fnCallback == nullptr) {
    rv = D_INVALID_CALLBACK;
    VQ_LOG_ERROR(hSession, rv, "Invalid callback function.", nullptr);
  }
  if (rv == D_SUCCESS) {
    rv = vq::GuardedCall([&] {
      const int started = StartReceiveLog(hSession);
      // Receiving begins only after a successful start; otherwise the start's own error becomes
      // the result.
      return started != D_SUCCESS ? started : ReceiveLog(hSession, fnCallback, pParam);
    });
  }
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Each step runs only while rv is still D_SUCCESS, so the first failure is the one returned, and
// there is a single way out through VQ_LOG_EXIT. The other session calls here have the same shape.
VQ_EXPORT int DGetStatLogSize(HSESSIONCTX hSession, DWORD* pdwLogLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p", hSession);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && pdwLogLen == nullptr)
    rv = VQ_REFUSE(hSession, D_INVALID_PARAM, "Invalid parameter.", "log_len_ptr=NULL");
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return GetStatLogSize(hSession, pdwLogLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Both output pointers are required; if either is null the call is refused before GetStatLog runs.
VQ_EXPORT int DGetStatLog(HSESSIONCTX hSession, DWORD dwStart, DWORD dwOffset, DWORD* pdwLogSize, BYTE** ppbLog) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p start=%u offset=%u", hSession, dwStart, dwOffset);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && (pdwLogSize == nullptr || ppbLog == nullptr))
    rv = VQ_REFUSE(hSession, D_INVALID_PARAM, "Invalid parameter.", "log_size_ptr or log_ptr NULL");
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return GetStatLog(hSession, dwStart, dwOffset, pdwLogSize, ppbLog); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// First of three calls: this one delivers a context through phLogCtx, DGetHSMLogCont reads the log
// with it, and DGetHSMLogEnd takes its address to finish.
VQ_EXPORT int DGetHSMLogInit(HSESSIONCTX hSession, DWORD dwStart, DWORD dwOffset, HLOGCTX* phLogCtx, DWORD dwParam) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p start=%u offset=%u param=%u", hSession, dwStart, dwOffset, dwParam);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS && phLogCtx == nullptr)
    rv = VQ_REFUSE(hSession, D_INVALID_PARAM, "Invalid parameter.", "log_ctx_ptr=NULL");
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return GetHSMLogInit(hSession, dwStart, dwOffset, phLogCtx); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Works from the context alone and has no session argument, which is why its log calls pass
// nullptr for the session.
VQ_EXPORT int DGetHSMLogCont(HLOGCTX hLogCtx, BYTE* pbLog, DWORD* pdwLogSize) {
  // The capacity is read for the log before the arguments are checked, so a null pointer has to be
  // handled here; it is logged as -1.
  VQ_LOG_ENTRY(nullptr, "log_ctx=%p log_size=%d", hLogCtx, pdwLogSize != nullptr ? static_cast<int>(*pdwLogSize) : -1);
  int rv = D_SUCCESS;
  // Tested before the buffer, so a null context gives D_INVALID_CONTEXT even when the buffer
  // arguments are bad as well.
  if (hLogCtx == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(nullptr, rv, "Invalid context.", nullptr);
  } else if (pbLog == nullptr || pdwLogSize == nullptr || *pdwLogSize == 0) {
    // A capacity of 0 would deliver nothing and look like the end.
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", "log buffer NULL or of capacity 0");
  } else {
    rv = vq::GuardedCall([&] { return GetHSMLogCont(hLogCtx, pbLog, pdwLogSize); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// A null phLogCtx is not an error: nothing is done and D_SUCCESS is returned, so cleanup code can
// call this without a test of its own.
VQ_EXPORT int DGetHSMLogEnd(HLOGCTX* phLogCtx) {
  VQ_LOG_ENTRY(nullptr, "log_ctx_ptr=%p", static_cast<void*>(phLogCtx));
  int rv = D_SUCCESS;
  if (phLogCtx != nullptr) rv = vq::GuardedCall([&] { return GetHSMLogEnd(phLogCtx); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The session is the only thing to check before the request goes to TruncateLog, whose code is
// returned as it is.
VQ_EXPORT int DTruncateLog(HSESSIONCTX hSession) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p", hSession);
  int rv = CheckSession(hSession);
  if (rv == D_SUCCESS) rv = vq::GuardedCall([&] { return TruncateLog(hSession); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Needs no session. Neither text comes with a length, so szIn must be terminated and szOut must
// have room for the formatted line.
VQ_EXPORT int DLogLineFormat(char* szIn, char* szOut) {
  VQ_LOG_ENTRY(nullptr, "in=%p out=%p", static_cast<void*>(szIn), static_cast<void*>(szOut));
  int rv = D_SUCCESS;
  if (szIn == nullptr || szOut == nullptr)
    rv = VQ_REFUSE(nullptr, D_INVALID_PARAM, "Invalid parameter.", "in or out NULL");
  else
    rv = vq::GuardedCall([&] { return LogLineFormat(szIn, szOut); });
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
