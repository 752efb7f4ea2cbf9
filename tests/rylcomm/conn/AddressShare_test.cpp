/*
 * Tests AddressShare, a per-address limit on admitted peers: PeerOf turns a socket address into a
 * Peer, admit takes a place for counted peers up to the limit, release gives a place back once,
 * and Format names a peer for log lines. Loopback, unix-domain and address-less peers are admitted
 * without being counted, and a v4-mapped IPv6 address counts as its IPv4 form.
 */
#include "rylcomm/conn/AddressShare.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <string>

using libryl::conn::AddressShare;

namespace {

// Every peer built here has the same port, so peers differ only by address.
AddressShare::Peer v4(const char* text) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(4711);
  inet_pton(AF_INET, text, &a.sin_addr);
  return AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&a), sizeof a);
}

AddressShare::Peer v6(const char* text) {
  struct sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(4711);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&a), sizeof a);
}

std::string text(const AddressShare::Peer& p) {
  // INET6_ADDRSTRLEN holds the longest IPv6 text, so every name here fits.
  char out[INET6_ADDRSTRLEN];
  AddressShare::Format(p, out, sizeof out);
  return out;
}

// Which peers count, and how each is named in a log line.
TEST(AddressShare, WhoIsCountedAndHowItIsNamed) {
  struct sockaddr_un u = {};
  u.sun_family = AF_UNIX;
  struct Case {
    const char* what;
    AddressShare::Peer peer;
    bool counted;
    const char* name;
  } cases[] = {
      {"IPv4", v4("10.77.0.2"), true, "10.77.0.2"},
      {"IPv4 loopback", v4("127.0.0.1"), false, "127.0.0.1"},
      {"elsewhere in 127/8", v4("127.45.6.7"), false, "127.45.6.7"},
      {"IPv6", v6("fd00::5"), true, "fd00::5"},
      {"IPv6 loopback", v6("::1"), false, "::1"},
      {"v4-mapped", v6("::ffff:10.77.0.2"), true, "10.77.0.2"},
      {"v4-mapped loopback", v6("::ffff:127.0.0.1"), false, "127.0.0.1"},
      {"unix-domain", AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&u), sizeof u), false, "local"},
      {"no address", AddressShare::PeerOf(nullptr, 0), false, "local"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a share of 1 the first admit succeeds; a second peer from a counted address is refused,
    // while an uncounted peer is admitted every time.
    AddressShare share(1);
    AddressShare::Peer first = c.peer;
    AddressShare::Peer second = c.peer;
    EXPECT_TRUE(share.admit(first));
    EXPECT_EQ(share.admit(second), !c.counted) << "a second one over a share of 1";
    // counted records whether admit took a place: loopback anywhere in 127/8, ::1, their v4-mapped
    // forms and non-IP peers are not counted.
    EXPECT_EQ(first.counted, c.counted);
    EXPECT_EQ(text(c.peer), c.name);
  }
}

// A place taken is given back once, however often release is called; a
// v4-mapped peer is the same address as its IPv4 form; 0 is no limit.
TEST(AddressShare, PlacesAreTakenAndGivenBack) {
  AddressShare share(2);
  AddressShare::Peer a = v4("10.0.0.1"), b = v6("::ffff:10.0.0.1"), c = v4("10.0.0.1");
  AddressShare::Peer other = v4("10.0.0.2");
  EXPECT_TRUE(share.admit(a));
  EXPECT_TRUE(share.admit(b));
  // a (IPv4) and b (the same address v4-mapped) fill the share of 2, so c is refused and marked
  // not counted.
  EXPECT_FALSE(share.admit(c));
  EXPECT_FALSE(c.counted);
  EXPECT_EQ(share.held(a), 2);
  EXPECT_TRUE(share.admit(other)) << "another address has its own share";
  // Releasing a peer that holds no place changes nothing, and a second release of a leaves the
  // count at 1, so a place is given back only by the Peer that took it, and only once.
  share.release(c);  // refused: holds no place
  EXPECT_EQ(share.held(a), 2);
  share.release(a);
  share.release(a);
  EXPECT_EQ(share.held(a), 1);
  EXPECT_TRUE(share.admit(c));
  // With limit 0 every peer is admitted uncounted, while the earlier holders still give back their
  // places, bringing both addresses to 0.
  share.set_limit(0);
  AddressShare::Peer free = v4("10.0.0.1");
  EXPECT_TRUE(share.admit(free));
  EXPECT_FALSE(free.counted) << "without a limit nothing is counted";
  share.release(b);
  share.release(c);
  share.release(other);
  EXPECT_EQ(share.held(a), 0);
  EXPECT_EQ(share.held(other), 0);
}

}  // namespace
