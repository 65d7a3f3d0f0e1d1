// A link's I/O as the link tests use it, whatever the transport: opened by
// resource name, text written and read through the VISA rules (visa/io), a
// query. Each returns the status for the test to check. A read that keeps
// bytes for the next one (beyond a termination character) needs the rules
// to outlive it: pass them in.
#ifndef MORVELT_TESTS_VISA_LINK_IO_H
#define MORVELT_TESTS_VISA_LINK_IO_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "visa/io/message_io.h"
#include "visa/links/link.h"
#include "visa/links/transports.h"
#include "visa/links/resource_name.h"

namespace visa_test {

inline visa::IoSettings io_with_timeout(uint32_t timeout_ms) {
  visa::IoSettings io;
  io.timeout_ms = timeout_ms;
  return io;
}

// A name that does not parse fails as viOpen fails it.
inline ViStatus open(const std::string& resource, std::unique_ptr<visa::Link>& link,
                     const visa::LinkOptions& options = {}) {
  visa::ResourceName name;
  if (visa::parse_resource_name(resource, name) != visa::ParseResult::kOk) {
    return VI_ERROR_INV_RSRC_NAME;
  }
  return visa::open_link(name, options, link);
}

// A write that succeeds has taken every byte.
inline ViStatus write(visa::io::MessageIo& rules, const std::string& text,
                      const visa::IoSettings& io = visa::IoSettings()) {
  uint32_t written = 0;
  const ViStatus status = rules.write(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<uint32_t>(text.size()), io, written);
  if (status == VI_SUCCESS) {
    EXPECT_EQ(written, text.size());
  }
  return status;
}

inline ViStatus write(visa::Link& link, const std::string& text,
                      const visa::IoSettings& io = visa::IoSettings()) {
  visa::io::MessageIo rules(link);
  return write(rules, text, io);
}

// Reads at most count bytes into text.
inline ViStatus read(visa::io::MessageIo& rules, std::string& text, uint32_t count = 256,
                     const visa::IoSettings& io = visa::IoSettings()) {
  std::string buffer(count, '\0');
  uint32_t received = 0;
  const ViStatus status =
      rules.read(reinterpret_cast<uint8_t*>(buffer.data()), count, io, received);
  text.assign(buffer.data(), received);
  return status;
}

inline ViStatus read(visa::Link& link, std::string& text, uint32_t count = 256,
                     const visa::IoSettings& io = visa::IoSettings()) {
  visa::io::MessageIo rules(link);
  return read(rules, text, count, io);
}

// Writes a query and reads its whole reply.
inline std::string query(visa::Link& link, const std::string& text) {
  EXPECT_EQ(write(link, text), VI_SUCCESS);
  std::string reply;
  EXPECT_EQ(read(link, reply), VI_SUCCESS);
  return reply;
}

}  // namespace visa_test

#endif
