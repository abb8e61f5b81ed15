#pragma once
// Serving one accepted connection: its requests one after another, each
// read, routed, handled and framed, until the connection closes.

#include <boost/asio/ip/tcp.hpp>

namespace tavrin {

class DiagnosticLog;
class Router;

// Nagle's algorithm off; TCP keep-alive probes on, every 15 seconds.
void configureAcceptedSocket(boost::asio::ip::tcp::socket& socket);

// Runs on the connection's own thread; returns when the connection has been
// closed. Never throws. A failing handler, a query with a semicolon and a
// failure of the connection itself are told in `log`.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router, DiagnosticLog& log);

}  // namespace tavrin
