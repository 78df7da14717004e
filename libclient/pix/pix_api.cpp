// SPDX-License-Identifier: Apache-2.0
// Exported PIX HTTPS calls: log, check, call the internal code, log the exit.
#include <cstring>
#include <new>

#include "core/api_guard.h"
#include "core/lib_log.h"
#include "pix/pix_pool.h"
#include "pix/pix_request.h"
#include "velkor.h"
#include "vq_memory.h"

namespace {

// For log arguments only: %s needs a valid string, while the request itself must still receive the
// original null.
const char* OrNull(const char* s) { return s != nullptr ? s : "NULL"; }

// Common body of the four session-based calls. It packs the long argument list into a request and
// a response descriptor, checks the header lines and runs DoPIXRequest. The caller's name is a
// parameter because __func__ in here would name this helper in the log.
int SessionRequest(const char* function_name, HSESSIONCTX hSession, PIXHttpRequestType type, const char* szKeyId,
                   const char* szCertId, const char* szChainId, const char* szURL, DWORD dwHeaderCount,
                   const char** pszHeaders, DWORD dwBodyLen, BYTE* pbBody, DWORD dwTimeOut, DWORD* pdwHeadersLen,
                   BYTE** ppbHeaders, DWORD* pdwBodyLen, BYTE** ppbBody, DWORD dwParam) {
  // Logs before any argument is checked, so each length pointer is read only if it is not null. A
  // body length given with a null body is shown as 0, the same value the request will carry.
  VQ_LOG_FN(Logger::kDebug, function_name, hSession, Logger::kInit, 0, false, nullptr,
            "session_ptr=%p key_id=\"%s\" cert_id=\"%s\" chain_id=\"%s\" url=\"%s\" header_count=%u "
            "header_list_ptr=%p body_len=%u body_ptr=%p timeout=%u headers_len=%u headers_ptr=%p body_out_len=%u "
            "body_out_ptr=%p param=%u",
            hSession, OrNull(szKeyId), OrNull(szCertId), OrNull(szChainId), OrNull(szURL), dwHeaderCount,
            static_cast<void*>(pszHeaders), pbBody != nullptr ? dwBodyLen : 0, static_cast<void*>(pbBody),
            dwTimeOut, pdwHeadersLen != nullptr ? *pdwHeadersLen : 0, static_cast<void*>(ppbHeaders),
            pdwBodyLen != nullptr ? *pdwBodyLen : 0, static_cast<void*>(ppbBody), dwParam);
  PixRequestArgs req;
  req.type = type;
  req.url = szURL;
  req.timeout_ms = dwTimeOut;
  req.headers = pszHeaders;
  req.header_count = dwHeaderCount;
  req.body = pbBody;
  // A length without a buffer is dropped, so a null body with dwBodyLen 10 is sent on as an empty
  // body of length 0.
  req.body_len = pbBody != nullptr ? dwBodyLen : 0;
  req.param = dwParam;
  // The initializer goes by position: headers, their length, body, its length, HTTP status. The
  // last is null because these calls have no argument through which to return a status;
  // DPIXRequest does.
  PixResponseOut out{ppbHeaders, pdwHeadersLen, ppbBody, pdwBodyLen, nullptr};
  // The header list is checked first, and if it is refused DoPIXRequest is not called. The exit
  // line is still logged with the refusal code.
  int rv = PixCheckHeaderLines(pszHeaders, dwHeaderCount);
  if (rv == D_SUCCESS)
    rv = vq::GuardedCall([&] { return DoPIXRequest(hSession, szKeyId, szCertId, szChainId, req, out); });
  VQ_LOG_FN(Logger::kDebug, function_name, hSession, Logger::kEnd, rv, true, nullptr, nullptr);
  return rv;
}

}  // namespace

// Passes its own __func__ so that the shared helper logs under this exported name. The body is
// optional: a null pbRequestData makes the size count as 0.
VQ_EXPORT int DPIXPost(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId, const char* szPIXCertChainId,
                       const char* szURL, DWORD dwCountRequestHeaderList, const char** pszRequestHeaderList,
                       DWORD dwSizeRequestData, BYTE* pbRequestData, DWORD dwTimeOut, DWORD* pdwSizeResponseHeaders,
                       BYTE** ppbResponseHeaders, DWORD* pdwSizeResponseBody, BYTE** ppbResponseBody,
                       DWORD dwParam) {
  return SessionRequest(__func__, hSession, HTTP_POST, szKeyId, szCertId, szPIXCertChainId, szURL,
                        dwCountRequestHeaderList, pszRequestHeaderList, dwSizeRequestData, pbRequestData, dwTimeOut,
                        pdwSizeResponseHeaders, ppbResponseHeaders, pdwSizeResponseBody, ppbResponseBody, dwParam);
}

// Same path and arguments as DPIXPost with only the request type changed, so a change to one
// argument list normally has to be made in both.
VQ_EXPORT int DPIXPut(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId, const char* szPIXCertChainId,
                      const char* szURL, DWORD dwCountRequestHeaderList, const char** pszRequestHeaderList,
                      DWORD dwSizeRequestData, BYTE* pbRequestData, DWORD dwTimeOut, DWORD* pdwSizeResponseHeaders,
                      BYTE** ppbResponseHeaders, DWORD* pdwSizeResponseBody, BYTE** ppbResponseBody, DWORD dwParam) {
  return SessionRequest(__func__, hSession, HTTP_PUT, szKeyId, szCertId, szPIXCertChainId, szURL,
                        dwCountRequestHeaderList, pszRequestHeaderList, dwSizeRequestData, pbRequestData, dwTimeOut,
                        pdwSizeResponseHeaders, ppbResponseHeaders, pdwSizeResponseBody, ppbResponseBody, dwParam);
}

// Has no body parameters and gives the helper 0 and null in their place; the response arguments
// therefore follow at the same positions as for DPIXPost.
VQ_EXPORT int DPIXGet(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId, const char* szPIXCertChainId,
                      const char* szURL, DWORD dwCountRequestHeaderList, const char** pszRequestHeaderList,
                      DWORD dwTimeOut, DWORD* pdwSizeResponseHeaders, BYTE** ppbResponseHeaders,
                      DWORD* pdwSizeResponseBody, BYTE** ppbResponseBody, DWORD dwParam) {
  return SessionRequest(__func__, hSession, HTTP_GET, szKeyId, szCertId, szPIXCertChainId, szURL,
                        dwCountRequestHeaderList, pszRequestHeaderList, 0, nullptr, dwTimeOut, pdwSizeResponseHeaders,
                        ppbResponseHeaders, pdwSizeResponseBody, ppbResponseBody, dwParam);
}

// Also sends no body. A caller that needs a body has to use a call that accepts one, as the 0 and
// null are fixed here.
VQ_EXPORT int DPIXDelete(HSESSIONCTX hSession, const char* szKeyId, const char* szCertId,
                         const char* szPIXCertChainId, const char* szURL, DWORD dwCountRequestHeaderList,
                         const char** pszRequestHeaderList, DWORD dwTimeOut, DWORD* pdwSizeResponseHeaders,
                         BYTE** ppbResponseHeaders, DWORD* pdwSizeResponseBody, BYTE** ppbResponseBody,
                         DWORD dwParam) {
  return SessionRequest(__func__, hSession, HTTP_DELETE, szKeyId, szCertId, szPIXCertChainId, szURL,
                        dwCountRequestHeaderList, pszRequestHeaderList, 0, nullptr, dwTimeOut, pdwSizeResponseHeaders,
                        ppbResponseHeaders, pdwSizeResponseBody, ppbResponseBody, dwParam);
}

// Creates a PixHandle for use with DPIXRequest. Argument errors are found before *phPIXSession is
// written, so they leave it unchanged; from then on it is null unless the whole setup succeeds.
// The caller releases the handle with DPIXCloseHandle.
VQ_EXPORT int DPIXOpenHandle(HPIXSESSIONCTX* phPIXSession, const char* szKeyId, const char* szCertId,
                             const char* szPIXCertChainId, DWORD dwParam, BYTE* pbData, DWORD dwDataLen,
                             DWORD dwFlags, DWORD dwPixFlags) {
  VQ_LOG_ENTRY(nullptr,
               "pix_session_ptr=%p key_id=\"%s\" cert_id=\"%s\" chain_id=\"%s\" param=%u data_ptr=%p data_len=%u "
               "flags=%u pix_flags=%u",
               static_cast<void*>(phPIXSession), OrNull(szKeyId), OrNull(szCertId), OrNull(szPIXCertChainId),
               dwParam, static_cast<void*>(pbData), pbData != nullptr ? dwDataLen : 0, dwFlags, dwPixFlags);
  int rv = D_SUCCESS;
  if (phPIXSession == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "PIX handle pointer cannot be NULL.", nullptr);
  } else if ((dwPixFlags & ~static_cast<DWORD>(PIX_HANDLE_DEDICATED)) != 0) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Unknown PIX handle flags.", "pix_flags=%u valid_mask=%u", dwPixFlags,
                 static_cast<unsigned>(PIX_HANDLE_DEDICATED));
  } else {
    *phPIXSession = nullptr;
    rv = vq::GuardedCall([&] {
      // The nothrow form returns null when memory runs out, which lets this code log the case and
      // return D_MEMORY_ALLOC.
      PixHandle* h = new (std::nothrow) PixHandle();
      if (h == nullptr) {
        VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Failed to allocate PIX handle.", nullptr);
        return D_MEMORY_ALLOC;
      }
      // The dedicated flag selects initialization with the given credentials, and without it the
      // handle becomes a reference through the cache. Both take the same arguments, so only the
      // choice of method differs.
      const int init_rv =
          (dwPixFlags & PIX_HANDLE_DEDICATED) != 0
              ? h->InitWithCredentials(szKeyId, szCertId, szPIXCertChainId, dwParam, pbData, dwDataLen, dwFlags)
              : h->InitCachedReference(szKeyId, szCertId, szPIXCertChainId, dwParam, pbData, dwDataLen, dwFlags);
      if (init_rv != D_SUCCESS) {
        // Until it is stored in *phPIXSession the handle belongs to this lambda, so a failed
        // initialization must delete it here or it would leak. The caller keeps the null written
        // earlier.
        delete h;
        VQ_LOG_ERROR(nullptr, init_rv, "Failed to initialize PIX handle.", nullptr);
        return init_rv;
      }
      *phPIXSession = h;
      return D_SUCCESS;
    });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Closing nothing is a success and leaves no log line. A handle that PixHandleFromCtx does not
// accept gives D_INVALID_CONTEXT, and then the variable is not cleared.
VQ_EXPORT int DPIXCloseHandle(HPIXSESSIONCTX* phPIXSession, DWORD dwReserved) {
  if (phPIXSession == nullptr || *phPIXSession == nullptr) return D_SUCCESS;
  VQ_LOG_ENTRY(nullptr, "pix_session_ptr=%p reserved=%u", *phPIXSession, dwReserved);
  PixHandle* h = PixHandleFromCtx(*phPIXSession);
  int rv = D_SUCCESS;
  if (h == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(nullptr, rv, "Invalid PIX handle.", nullptr);
  } else {
    // The object is deleted before the variable is nulled. A second close through the same
    // variable then takes the early return, whereas a separate copy of the handle would be stale.
    delete h;
    *phPIXSession = nullptr;
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// The length pointer is required even when the caller only wants a size, and it is checked before
// the handle: with both invalid the result is D_INVALID_PARAM. Buffer handling is left to
// PixHandle::GetParam.
VQ_EXPORT int DPIXGetHandleParam(HPIXSESSIONCTX hPIXSession, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "pix_session_ptr=%p param=%u data_ptr=%p data_len=%u reserved=%u", hPIXSession, dwParam,
               static_cast<void*>(pbData), pdwDataLen != nullptr ? *pdwDataLen : 0, dwReserved);
  int rv = D_SUCCESS;
  PixHandle* h = nullptr;
  if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Data length pointer cannot be NULL.", nullptr);
  } else if ((h = PixHandleFromCtx(hPIXSession)) == nullptr) {
    rv = D_INVALID_CONTEXT;
    VQ_LOG_ERROR(nullptr, rv, "Invalid PIX handle.", nullptr);
  } else {
    rv = vq::GuardedCall([&] { return h->GetParam(dwParam, pbData, pdwDataLen); });
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Runs one request on an open handle, using versioned structures in place of long argument lists.
// The caller must set dwVersion to 1 in both. pstResponse may be null if the result is of no
// interest. The handle is not tested here but passed to DoPIXRequestEx.
VQ_EXPORT int DPIXRequest(HPIXSESSIONCTX hPIXSession, const PIX_REQUEST* pstRequest, PIX_RESPONSE* pstResponse,
                          DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "pix_session_ptr=%p request_ptr=%p response_ptr=%p reserved=%u", hPIXSession,
               static_cast<const void*>(pstRequest), static_cast<void*>(pstResponse), dwReserved);
  int rv = D_SUCCESS;
  PIXHttpRequestType type = HTTP_POST;
  // The response version is checked before anything is written, because a structure of another
  // version may have a different layout. In that case none of its fields are touched.
  if (pstResponse != nullptr && pstResponse->dwVersion != 1) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Unsupported PIX_RESPONSE version.", "version=%u expected=%u", pstResponse->dwVersion,
                 1u);
  } else {
    // Clearing comes before the request checks, so old response fields are reset even when the
    // request is refused. Buffers from an earlier call should be released with DPIXFreeResponse
    // first, or their pointers may be lost.
    if (pstResponse != nullptr) PixResponseClear(pstResponse);
    if (pstRequest == nullptr) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(nullptr, rv, "PIX request cannot be NULL.", nullptr);
    } else if (pstRequest->dwVersion != 1) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(nullptr, rv, "Unsupported PIX_REQUEST version.", nullptr);
    } else if (!PixMethodToRequestType(pstRequest->dwMethod, &type)) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(nullptr, rv, "Unknown PIX HTTP method.", "method=%u", pstRequest->dwMethod);
    }
  }
  if (rv == D_SUCCESS) {
    // Reached only if versions and method were accepted, so the request structure is not null
    // here. As in the session calls, a null body forces the body length to 0.
    PixRequestArgs req;
    req.type = type;
    req.url = pstRequest->szURL;
    req.timeout_ms = pstRequest->dwTimeOut;
    req.headers = pstRequest->pszHeaderList;
    req.header_count = pstRequest->dwHeaderCount;
    req.body = pstRequest->pbBody;
    req.body_len = pstRequest->pbBody != nullptr ? pstRequest->dwBodyLen : 0;
    req.param = pstRequest->dwParam;
    int status = 0;
    PixResponseOut out;
    // With a response structure the results are written straight into its fields. Without one only
    // the status has a destination, so the member defaults of PixResponseOut apply to the rest.
    if (pstResponse != nullptr)
      out = PixResponseOut{&pstResponse->pbHeaders, &pstResponse->dwHeadersLen, &pstResponse->pbBody,
                           &pstResponse->dwBodyLen, &status};
    else
      out.http_status = &status;
    rv = vq::GuardedCall([&] { return DoPIXRequestEx(hPIXSession, req, out); });
    // Stored even when the request failed; if no status was reported it is 0. The step through
    // int64_t keeps the sign when widening, so a status of -1 becomes a value with all 64 bits
    // set.
    if (pstResponse != nullptr) pstResponse->nHttpCode = static_cast<QV_uint64_t>(static_cast<int64_t>(status));
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Releases the two buffers of a response but not the structure itself, which belongs to the
// caller. Null is accepted, and either buffer may be absent.
VQ_EXPORT int DPIXFreeResponse(PIX_RESPONSE* pstResponse) {
  if (pstResponse == nullptr) return D_SUCCESS;
  if (pstResponse->pbHeaders != nullptr) Free(pstResponse->pbHeaders);
  if (pstResponse->pbBody != nullptr) Free(pstResponse->pbBody);
  // Must come after both Free calls, because the structure holds the pointers they need. It also
  // keeps the caller from being left with pointers to released memory.
  PixResponseClear(pstResponse);
  return D_SUCCESS;
}

// Changes settings of the session cache shared by the process, so there is no handle argument.
// PIX_CP_CLEAR needs no data, the two numeric settings need an int32_t, and other values give
// D_INVALID_TYPE.
VQ_EXPORT int DPIXSetCacheParam(DWORD dwParam, BYTE* pbData, DWORD dwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "param=%u data_ptr=%p data_len=%u reserved=%u", dwParam, static_cast<void*>(pbData),
               pbData != nullptr ? dwDataLen : 0, dwReserved);
  int rv = D_SUCCESS;
  if (dwParam == PIX_CP_CLEAR) {
    VQ_LOG_STEP(nullptr, "Marking the PIX HTTP session cache to be closed.", nullptr);
    rv = vq::GuardedCall([] {
      PixPoolClear();
      return D_SUCCESS;
    });
  } else if (dwParam == PIX_CP_MAX_HANDLES || dwParam == PIX_CP_IDLE_TTL) {
    // The buffer must hold at least 4 bytes: a length of 3 is refused, while 8 is accepted and
    // only the first 4 are read.
    if (pbData == nullptr || dwDataLen < sizeof(int32_t)) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(nullptr, rv, "Invalid data buffer.", "data_len=%u expected_data_len=%zu", dwDataLen,
                   sizeof(int32_t));
    } else {
      int32_t value = 0;
      // Copied rather than read through a cast pointer because a byte buffer need not be aligned
      // for int32_t. The number is taken in the machine's own byte order, and its range is not
      // checked here.
      std::memcpy(&value, pbData, sizeof(value));
      if (dwParam == PIX_CP_MAX_HANDLES)
        PixPoolSetMaxHandles(value);
      else
        PixPoolSetIdleTTL(value);
    }
  } else {
    rv = D_INVALID_TYPE;
    VQ_LOG_ERROR(nullptr, rv, "Invalid parameter.", "param=%u", dwParam);
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}

// Reads a cache setting or the statistics. The needed size is worked out first, then the buffer is
// checked against it, and only then is data written. PIX_CP_CLEAR is not readable and ends in
// D_INVALID_TYPE.
VQ_EXPORT int DPIXGetCacheParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(nullptr, "param=%u data_ptr=%p data_len=%u reserved=%u", dwParam, static_cast<void*>(pbData),
               pdwDataLen != nullptr ? *pdwDataLen : 0, dwReserved);
  int rv = D_SUCCESS;
  DWORD needed = 0;
  if (pdwDataLen == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR(nullptr, rv, "Data length pointer cannot be NULL.", nullptr);
  } else if (dwParam == PIX_CP_MAX_HANDLES || dwParam == PIX_CP_IDLE_TTL) {
    needed = sizeof(int32_t);
  } else if (dwParam == PIX_CP_STATS) {
    needed = sizeof(PIX_POOL_STATS);
  } else {
    rv = D_INVALID_TYPE;
    VQ_LOG_ERROR(nullptr, rv, "Invalid parameter.", "param=%u", dwParam);
  }
  // A null buffer is a size query: *pdwDataLen becomes the needed size, for example 4 for
  // PIX_CP_IDLE_TTL. Testing rv first matters, since pdwDataLen may be null when an earlier check
  // failed.
  if (rv == D_SUCCESS && pbData == nullptr) {
    *pdwDataLen = needed;
    return D_SUCCESS;
  }
  // A short buffer is left untouched and the needed size is reported: with *pdwDataLen at 2 for a
  // numeric setting, it becomes 4 and the result is D_MORE_DATA.
  if (rv == D_SUCCESS && *pdwDataLen < needed) {
    *pdwDataLen = needed;
    rv = D_MORE_DATA;
    VQ_LOG_ERROR(nullptr, rv, "Invalid data len.", "expected_data_len=%u", needed);
  }
  // For statistics the buffer is also input: its first DWORD must hold version 1 before the call.
  // This check follows the length check, so those bytes are known to lie inside the buffer. A size
  // query needs no version.
  if (rv == D_SUCCESS && dwParam == PIX_CP_STATS) {
    DWORD version = 0;
    std::memcpy(&version, pbData, sizeof(version));
    if (version != 1) {
      rv = D_INVALID_PARAM;
      VQ_LOG_ERROR(nullptr, rv, "Unsupported structure version.", "version=%u expected_version=%d", version, 1);
    }
  }
  if (rv == D_SUCCESS) {
    if (dwParam == PIX_CP_STATS) {
      // Taken as one local copy and then written over the whole structure, including the version
      // field the caller filled in.
      const PIX_POOL_STATS stats = PixPoolStats();
      std::memcpy(pbData, &stats, sizeof(stats));
    } else {
      // Just these two numeric settings can get this far, so whatever is not PIX_CP_MAX_HANDLES
      // must be the idle time. After the copy the length is set to the bytes written, even if the
      // buffer was larger.
      const int32_t value = dwParam == PIX_CP_MAX_HANDLES ? PixPoolMaxHandles() : PixPoolIdleTTL();
      std::memcpy(pbData, &value, sizeof(value));
    }
    *pdwDataLen = needed;
  }
  VQ_LOG_EXIT(nullptr, rv);
  return rv;
}
