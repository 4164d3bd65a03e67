/*
 * Checks SplitHostPort against tables of valid and invalid addresses, matching each error text
 * exactly, and checks that JoinHostPort output splits back into the same host and port.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace kav {
namespace {

TEST(SplitHostPort, ValidAddresses) {
  struct Case {
    std::string_view address;
    std::string_view host;
    std::string_view port;
  };
  // Brackets are stripped from the host, and "[]" gives an empty host. The port is not validated:
  // it may be empty or a service name.
  const Case cases[] = {
      {"localhost:9000", "localhost", "9000"},
      {"127.0.0.1:7000", "127.0.0.1", "7000"},
      {":9000", "", "9000"},  // empty host: all interfaces
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"[]:80", "", "80"},
      {"host:", "host", ""},
      {":", "", ""},
      {"host:http", "host", "http"},  // service names pass through
      {"[::1]:", "::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<HostPort> got = SplitHostPort(c.address);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(SplitHostPort, InvalidAddresses) {
  struct Case {
    std::string_view address;
    std::string_view error;
  };
  // The empty address is the only case whose error has no "address ..." prefix. For "[[::1]]:80",
  // the first ']' is at offset 5, but the last colon is at offset 7. The character after that ']'
  // is another ']', not ':', so the error is a missing port. For "[::1]:80:90", a ':' directly
  // follows the ']', so the error is too many colons.
  const Case cases[] = {
      {"", "missing port in address"},
      {"localhost", "address localhost: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[a]b:80", "address [a]b:80: missing port in address"},
      {"[[::1]:80", "address [[::1]:80: unexpected '[' in address"},
      {"[[::1]]:80", "address [[::1]]:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"host:8[0", "address host:8[0: unexpected '[' in address"},
      {"host:8]0", "address host:8]0: unexpected ']' in address"},
      {"[::1]:8]0", "address [::1]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Result<HostPort> got = SplitHostPort(c.address);
    // The streamed host and port are evaluated only when the assertion fails, which means only
    // when a value exists, so they are never read from an error.
    ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("localhost", "80"), "localhost:80");
  EXPECT_EQ(JoinHostPort("", "9000"), ":9000");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "443"), "[fe80::1%eth0]:443");
  // Joining and splitting are inverses.
  for (const auto& [host, port] : {std::pair{"::1", "80"}, {"", "7000"}, {"node-1", "9000"}}) {
    const Result<HostPort> back = SplitHostPort(JoinHostPort(host, port));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, port);
  }
}

}  // namespace
}  // namespace kav
