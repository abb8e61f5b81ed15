// Listen address forms, their resolution and the start errors they give.

#include "endpoint/listen_address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "endpoint/connection.hpp"
#include "text/concat.hpp"

namespace {

using namespace tavrin;

// Checks how an address string becomes a listening socket. resolveListenAddress turns the string
// into a ListenTarget or an error text, openListener binds that target or reports the step that
// failed, and configureAcceptedSocket sets options on a connection once it is accepted. The tests
// that open sockets ask for port 0, so the system picks a free port, and read it back from the
// listener before trying to bind it a second time. Error texts are compared in full, so their
// exact wording is part of what is tested.
TEST(ListenAddress, FormsResolve) {
  const struct {
    const char* address;
    bool everyAddress;
    const char* host;  // the address bound, when not every address
    unsigned short port;
    const char* text;
  } cases[] = {
      {":9201", true, "", 9201, ":9201"},
      {"", true, "", 80, ":80"},  // the same as :http
      {":http", true, "", 80, ":80"},
      {":HTTP", true, "", 80, ":80"},
      {":https", true, "", 443, ":443"},
      {":0", true, "", 0, ":0"},
      {":", true, "", 0, ":0"},
      {":+81", true, "", 81, ":81"},
      {"127.0.0.1:9201", false, "127.0.0.1", 9201, "127.0.0.1:9201"},
      {"0.0.0.0:9201", true, "", 9201, "0.0.0.0:9201"},
      {"[::1]:9201", false, "::1", 9201, "[::1]:9201"},
      {"[::]:0", true, "", 0, "[::]:0"},
      {"localhost:9201", false, "127.0.0.1", 9201, "127.0.0.1:9201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<ListenTarget> r = resolveListenAddress(c.address);
    // The lines below read through r, which needs a value, so a failing row ends the whole test
    // here.
    ASSERT_FALSE(r.has_error()) << r.error().text;
    EXPECT_EQ(r->everyAddress, c.everyAddress);
    if (!c.everyAddress) {
      EXPECT_EQ(r->address.to_string(), c.host);
    }
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(ListenAddress, UnreadableAddressesGiveStartErrors) {
  const struct {
    const char* address;
    // The port errors quote the port alone, not the whole address: :65536, one past the 16-bit
    // maximum, is reported as address 65536. A plus sign is accepted in front of a port, as :+81
    // shows above, but a minus sign is not.
    const char* error;
  } cases[] = {
      {"9201", "listen tcp: address 9201: missing port in address"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"[::1]:80:81", "listen tcp: address [::1]:80:81: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
      {":65536", "listen tcp: address 65536: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    const Result<ListenTarget> r = resolveListenAddress(c.address);
    ASSERT_TRUE(r.has_error()) << c.address;
    EXPECT_EQ(r.error().text, c.error) << c.address;
  }
}

TEST(ListenAddress, OpenedListenerAndBindFailure) {
  boost::asio::io_context context;
  // A port of 0: the system chooses one.
  auto first = openListener(context, resolveListenAddress("127.0.0.1:0").value());
  ASSERT_FALSE(first.has_error()) << first.error().text;
  const unsigned short port = first->local_endpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(first->is_open());

  // The same address again fails at the bind step, named in numeric form;
  // the host part stays empty when the address names no host.
  const std::string held = "127.0.0.1:" + std::to_string(port);
  // The first listener is still open, so this bind must fail. On Linux SO_REUSEADDR does not let
  // two sockets listen on the same address and port.
  auto second = openListener(context, resolveListenAddress(held).value());
  ASSERT_TRUE(second.has_error());
  EXPECT_EQ(second.error().text, "listen tcp " + held + ": bind: address already in use");

  // The same clash on the wildcard address: the port the system picks here is then asked for again
  // on every address.
  auto wide = openListener(context, resolveListenAddress(":0").value());
  ASSERT_FALSE(wide.has_error());
  const std::string every = concat(":", std::to_string(wide->local_endpoint().port()));
  auto again = openListener(context, resolveListenAddress(every).value());
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().text, "listen tcp " + every + ": bind: address already in use");
}

// Reads one integer option of a socket. The value starts at -1, so a failed call cannot match a
// check for 0, 1 or 15.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(ListenAddress, SocketOptions) {
  using boost::asio::ip::tcp;
  boost::asio::io_context context;
  auto listener = openListener(context, resolveListenAddress("127.0.0.1:0").value());
  ASSERT_FALSE(listener.has_error());
  const int listenFd = listener->native_handle();
  // With this option a restarted service can bind its port while old connections still sit in
  // TIME_WAIT.
  EXPECT_EQ(intOption(listenFd, SOL_SOCKET, SO_REUSEADDR), 1);

  tcp::socket client(context);
  // The kernel completes the handshake into the listen backlog, so connect returns before accept
  // is called and one thread can play both ends.
  client.connect(listener->local_endpoint());
  tcp::socket accepted(context);
  listener->accept(accepted);
  const int fd = accepted.native_handle();
  // Both options are off on a fresh socket, so the checks after the call show that
  // configureAcceptedSocket turned them on.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  configureAcceptedSocket(accepted);
  EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Both times are in seconds: 15 idle before the first probe, then 15 between probes.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST(ListenAddress, EndpointTextShowsMappedAddressesAsIPv4) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("127.0.0.1"), 5)), "127.0.0.1:5");
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("::1"), 5)), "[::1]:5");
  EXPECT_EQ(endpointText(tcp::endpoint(make_address("::ffff:10.0.0.1"), 5)), "10.0.0.1:5");
}

}  // namespace
