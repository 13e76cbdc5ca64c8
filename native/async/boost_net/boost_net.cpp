// boost_net.cpp: the non-template code of Asio and Beast (the reactor and scheduler, socket
// operations, error categories, Beast's parsers, SHA-1 and zlib), compiled once for every program.
// Every source is built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION,
// so their headers declare this code instead of defining it inline in each unity batch.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
