/*
 * Checks read_sidecar_line against byte streams sent through real pipes. A separate thread writes
 * each case's bytes while read_everything runs as a task on the runtime and collects lines until
 * the reader reports end of output or an error. The tests then compare both the lines gathered and
 * the way the stream ended, so a failure midway must still deliver the lines before it. The cases
 * cover the length limit, line ends, UTF-8 validity and lines longer than the read buffer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "sidecar/line_reader.h"

namespace qen::sidecar {
namespace {

using runtime::Task;

struct Read {
  std::vector<std::string> lines;
  bool protocol = false;  // ended with the protocol error (else with end of output)
};

Task<Read> read_everything(os::UniqueFd fd, std::size_t limit) {
  SidecarOutputReader reader(co_await boost::asio::this_coro::executor, std::move(fd));
  Read out;
  for (;;) {
    auto line = co_await read_sidecar_line(reader, limit);
    if (!line) {
      out.protocol = true;
      co_return out;
    }
    // An empty inner optional is the end of output. A blank line arrives as an optional holding
    // "", so it does not stop the loop.
    if (!*line) co_return out;
    out.lines.push_back(std::move(**line));
  }
}

// Feeds `data` through a real pipe from another thread and reads it with the given limit.
Read read_through_pipe(const std::string& data, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread works on its own copy of data and closes the write end when done, which is what
  // lets the reader see end of output. Writing from a second thread matters for payloads larger
  // than the pipe holds: a single thread would block before it got to reading.
  std::thread writer([fd = fds[1], data] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, 3000));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  runtime::Runtime rt(1);
  auto r = rt.block_on(read_everything(os::UniqueFd(fds[0]), limit));
  writer.join();
  return r;
}

struct Case {
  const char* name;
  std::string data;
  std::vector<std::string> lines;
  bool protocol;
};

TEST(ReadSidecarLine, CutsLinesAtTheLimitBoundary) {
  const std::size_t limit = 8;
  // The limit counts the bytes before the line feed, including carriage returns that are stripped
  // later: "1234567\r" is 8 bytes and passes as "1234567", while "12345678\r" is 9 and fails.
  const std::vector<Case> cases = {
      {"exactly the limit", "12345678\n", {"12345678"}, false},
      {"one byte over", "123456789\n", {}, true},
      {"over without any line feed", "123456789", {}, true},
      {"limit counts each line alone", "1234567\n12345678\nab\n", {"1234567", "12345678", "ab"}, false},
      {"carriage returns count towards the limit", "1234567\r\n", {"1234567"}, false},
      {"carriage return over the limit", "12345678\r\n", {}, true},
      {"last line without line feed", "ab\ncd", {"ab", "cd"}, false},
      {"last line of exactly the limit without line feed", "12345678", {"12345678"}, false},
      {"no output", "", {}, false},
  };
  for (const auto& c : cases) {
    auto r = read_through_pipe(c.data, limit);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.protocol, c.protocol) << c.name;
  }
}

TEST(ReadSidecarLine, StripsTrailingLineEndsAndKeepsEmptyLines) {
  const std::vector<Case> cases = {
      {"crlf", "a\r\nb\n", {"a", "b"}, false},
      {"mixed endings", "a\r\r\n", {"a"}, false},
      {"empty line", "\n\nx\n", {"", "", "x"}, false},
      {"carriage return alone", "\r\n", {""}, false},
      {"inner carriage return kept", "a\rb\n", {"a\rb"}, false},
      {"blanks are kept", "  \n", {"  "}, false},
  };
  for (const auto& c : cases) {
    auto r = read_through_pipe(c.data, kSidecarLineLimit);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.protocol, c.protocol) << c.name;
  }
}

TEST(ReadSidecarLine, RefusesInvalidUtf8) {
  // Validity is judged line by line, as the last case shows: "ok" is delivered before the \xff
  // line ends the stream with an error.
  const std::vector<Case> cases = {
      {"valid multibyte",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
       {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
       false},
      {"lone continuation byte", "a\x80\n", {}, true},
      {"truncated sequence", "a\xc3\n", {}, true},
      {"overlong slash", "\xc0\xaf\n", {}, true},
      {"surrogate", "\xed\xa0\x80\n", {}, true},
      {"above U+10FFFF", "\xf4\x90\x80\x80\n", {}, true},
      {"good line then a bad one", "ok\n\xff\n", {"ok"}, true},
  };
  for (const auto& c : cases) {
    auto r = read_through_pipe(c.data, kSidecarLineLimit);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.protocol, c.protocol) << c.name;
  }
}

TEST(ReadSidecarLine, LinesSpanningManyBufferFills) {
  // The first line is longer than three buffers, and the second with its line feed is exactly one
  // buffer long. The short "c" after them shows that no bytes are lost or carried over.
  const std::string a(3 * kSidecarReadBuffer + 17, 'a');
  const std::string b(kSidecarReadBuffer - 1, 'b');
  auto r = read_through_pipe(a + "\n" + b + "\n" + "c\n", kSidecarLineLimit);
  EXPECT_FALSE(r.protocol);
  EXPECT_EQ(r.lines, (std::vector<std::string>{a, b, "c"}));
}

}  // namespace
}  // namespace qen::sidecar
