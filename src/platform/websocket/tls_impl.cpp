// The one translation unit that compiles Asio's TLS layer, like
// platform/runtime/asio_impl.cpp for the rest of Asio.
#include <boost/asio/ssl/impl/src.hpp>
