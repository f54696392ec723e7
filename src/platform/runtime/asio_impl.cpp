// The one translation unit that compiles Boost.Asio; every other file of the
// library includes its headers with BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
