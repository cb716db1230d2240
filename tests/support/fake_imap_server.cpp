/*
 * Runs a scripted IMAP peer on loopback: one acceptor thread polls the listener and starts one
 * thread per connection. Each connection thread sends the greeting, splits incoming bytes into
 * CRLF-ended lines, records each line in commands_ under mutex_, and sends back whatever the
 * handler returns for that line's tag and rest. Every loop waits at most 50 ms in poll before
 * checking stopping_ again, so setting that flag ends all of them, which the destructor relies on
 * before it joins.
 */
#include "support/fake_imap_server.h"

#include "support/loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bm::test {
namespace {

// Waits up to 50 ms for `fd` to be readable, so loops see the stop flag.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

FakeImapServer::Handler FakeImapServer::scripted(std::map<std::string, std::string> answers) {
  return [answers = std::move(answers)](const std::string& tag, const std::string& command) -> std::optional<std::string> {
    // A line with no space, such as a bare DONE, has an empty command, so the tag itself is
    // matched against the keys.
    const std::string& said = command.empty() ? tag : command;
    std::string answer = "{tag} OK fait\r\n";
    size_t longest = 0;
    // The longest matching key wins: with keys LOGIN and LOGIN bad, the line LOGIN bad x takes the
    // second key's reply.
    for (const auto& [start, reply] : answers)
      if (said.starts_with(start) && start.size() > longest) {
        answer = reply;
        longest = start.size();
      }
    if (answer == "close") return std::nullopt;
    // The next search starts after the inserted tag, so a tag that itself contains {tag} is not
    // expanded again and again.
    for (size_t at = answer.find("{tag}"); at != std::string::npos; at = answer.find("{tag}", at + tag.size()))
      answer.replace(at, 5, tag);
    return answer;
  };
}

FakeImapServer::FakeImapServer(std::string greeting, Handler handler)
    : greeting_(std::move(greeting)), handler_(std::move(handler)) {
  listener_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeImapServer::~FakeImapServer() {
  stopping_ = true;
  // The acceptor is joined first, so threads_ can no longer grow while it is walked below.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
}

std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeImapServer::serve(int fd) {
  std::string buffer;
  bool open = sendAll(fd, greeting_);
  while (open && !stopping_) {
    size_t eol = buffer.find("\r\n");
    if (eol == std::string::npos) {
      if (!readable(fd)) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = buffer.substr(0, eol);
    buffer.erase(0, eol + 2);
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
    }
    size_t space = line.find(' ');
    std::string tag = line.substr(0, space);
    std::string command = space == std::string::npos ? "" : line.substr(space + 1);
    auto answer = handler_(tag, command);
    // An empty answer is still sent. A missing answer, or a send that fails, ends the loop and
    // closes the socket.
    open = answer && sendAll(fd, *answer);
  }
  ::close(fd);
}

}  // namespace bm::test
