#include "platform/net/error.hpp"

#include <curl/curl.h>

namespace wrenfold::net {

ErrorKind kind_of_library_code(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::Offline;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PROXY: return ErrorKind::Refused;
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::Unsupported;
        case CURLE_URL_MALFORMAT: return ErrorKind::Invalid;
        default: return ErrorKind::Unknown;
    }
}

}  // namespace wrenfold::net
