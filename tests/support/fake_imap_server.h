#pragma once
// A scripted IMAP server on 127.0.0.1, for server behaviour a real one does not show on demand
// (answers that never come, refusals after login, capabilities announced late). It greets each
// connection, then answers every command line with what the test's handler returns.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm::test {

class FakeImapServer {
 public:
  // Given a command's tag and the rest of its line ("LOGIN a b"; a bare "DONE" comes as the tag
  // with an empty rest), returns the bytes to send back, "" to stay silent, or nothing to close
  // the connection.
  using Handler = std::function<std::optional<std::string>(const std::string& tag, const std::string& command)>;

  // A handler answering each command that starts with a key of `answers` with its value ("{tag}"
  // stands for the command's tag, "close" closes the connection, "" says nothing), and every
  // other command with OK.
  static Handler scripted(std::map<std::string, std::string> answers);

  FakeImapServer(std::string greeting, Handler handler);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;

  unsigned short port() const { return port_; }
  // Every command line received so far, in order.
  std::vector<std::string> commands() const;

 private:
  void serve(int fd);

  std::string greeting_;
  Handler handler_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace bm::test
