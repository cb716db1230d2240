// The test Dovecot and SMTP sink for the browser tests, driven by JSON lines on standard input.
// First line out: the account and the BM_TEST_MAIL_HOSTS mapping that sends the address's
// discovered servers to this Dovecot. Then one answer line per command line:
//   {"op":"deliver","message":"...","mailbox":""}   -> {"ok":true}
//   {"op":"doveadm","args":["fetch","hdr.subject","mailbox","Junk","all"]} -> {"out":"..."}
//   {"op":"sent"}                                     -> {"messages":["..."]}
// Everything stops when standard input ends.
#include <iostream>
#include <string>

#include "common/json.h"
#include "support/dovecot.h"

using namespace bm;
using namespace bm::test;

int main() {
  try {
    SmtpSink sink;
    Dovecot::Options options;
    options.relayPort = sink.port();
    Dovecot dovecot(options);

    auto map = [](const std::string& host, unsigned short port, unsigned short to) {
      return host + ":" + std::to_string(port) + "=127.0.0.1:" + std::to_string(to) + ";";
    };
    std::string hosts = map("mail.brindlemark.test", 993, dovecot.imapsPort()) +
                        map("smtp.brindlemark.test", 465, dovecot.submissionsPort()) +
                        map("mail.brindlemark.test", 465, dovecot.submissionsPort());
    json::object hello{{"user", dovecot.user()},     {"password", dovecot.password()},
                       {"caFile", dovecot.caFile()}, {"hosts", hosts},
                       {"imapsPort", dovecot.imapsPort()}, {"submissionsPort", dovecot.submissionsPort()}};
    std::cout << toJson(hello) << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      json::object answer;
      try {
        json::object command = parseJson(line).as_object();
        std::string op = stringMember(command, "op");
        if (op == "deliver") {
          dovecot.deliver({stringMember(command, "message")}, stringMember(command, "mailbox"));
          answer["ok"] = true;
        } else if (op == "doveadm") {
          std::vector<std::string> args;
          for (const auto& a : command.at("args").as_array()) args.emplace_back(a.as_string());
          answer["out"] = dovecot.doveadm(args);
        } else if (op == "sent") {
          json::array list;
          for (const auto& m : sink.messages()) list.emplace_back(m);
          answer["messages"] = std::move(list);
        } else {
          answer["error"] = "unknown op " + op;
        }
      } catch (const std::exception& e) {
        answer["error"] = e.what();
      }
      std::cout << toJson(answer) << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mailhost: " << e.what() << std::endl;
    return 1;
  }
}
