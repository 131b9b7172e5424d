// Small value types shared by the HTTP client, the connection pool and raw
// connections: request methods and the codes with which connections and
// exchanges fail.
#pragma once

#include <cstdint>

namespace base::net {

// Request methods. The numbers are the ones every caller passes (1 GET,
// 3 POST); the others follow on.
enum class HttpMethod : int32_t {
  kGet = 1,
  kHead = 2,
  kPost = 3,
  kPut = 4,
  kDelete = 5,
  kPatch = 6,
  kOptions = 7,
};

// The method's text as it goes on the request line; null for a value that is
// not a method.
const char* GetMethodData(HttpMethod method);

// Why a connection failed or ended; 0 is a clean end (also the code of a
// connection closed by its owner). Connections made by other builders report
// these codes too, with their own detail codes.
enum ConnectionErrCode : int32_t {
  kConnectionOk = 0,
  // The host name did not resolve; detail: the resolver's error.
  kConnectionDnsFailed = -103,
  // No connection within the connect time-out.
  kConnectionTimeout = -203,
  // Refused, unreachable, or no address of the host could be reached; detail:
  // the errno value.
  kConnectionFailed = -204,
  // The peer broke the protocol, or a transport reported a failure of its own.
  kConnectionProtocolError = -298,
  // The server's certificate did not verify (unknown issuer, wrong host,
  // expired, ...); detail: the X.509 verification code.
  kConnectionSslVerifyFailed = -301,
  // The TLS handshake failed for another reason; detail: the TLS library's
  // error reason.
  kConnectionSslHandshakeFailed = -302,
  // An established connection was reset or closed by the peer, or a read or
  // write on it failed; detail: the errno value, 0 for an orderly close.
  kConnectionBroken = -403,
};

// Statuses an HttpResponse carries in place of an HTTP status when the
// exchange did not produce a usable response.
enum HttpFailure : int32_t {
  // No connection could be made; the connect error code says why.
  kHttpNetworkError = -401,
  // The connect, read or total time-out of the request ran out.
  kHttpTimeout = -402,
  // The connection was lost during the exchange.
  kHttpConnectionBroken = -403,
  // The response was refused; the detail code (HttpFailureDetail) says why.
  kHttpBadResponse = -404,
};

// Detail codes of kHttpBadResponse.
enum HttpFailureDetail : int32_t {
  kDetailMalformedResponse = 1,  // status line, header or chunk framing
  kDetailHeaderTooLarge = 2,
  kDetailBodyTooLarge = 3,  // more than the request's body limit
  kDetailHttpsOnly = 4,     // a redirect to plain HTTP of an HTTPS-only request
  kDetailTooManyRedirects = 5,
  kDetailBadRedirect = 6,  // a redirect without a usable Location
  // A redirect to another origin (scheme, host, port) that the request's
  // RedirectPolicy does not follow.
  kDetailCrossOriginRedirect = 7,
};

}  // namespace base::net
