/*
 * Starts the engine program with a test environment on a free port and waits until it announces
 * itself ready.
 */
#include "support/engine_process.h"

#include <stdexcept>

#include "common/random.h"

namespace bm::test {

const char* EngineProcess::TEST_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

EngineProcess::EngineProcess(std::map<std::string, std::string> env, std::string dataDir, std::string program)
    : dataDir_(dataDir.empty() ? temp_.path() + "/data" : dataDir), port_(freePort()) {
  // try_emplace keeps any value the test passed in, so the token is read back from env rather than
  // taken from randomHex. It is then recorded for this port for the HTTP helpers.
  env.try_emplace("MAIL_PORT", std::to_string(port_));
  env.try_emplace("MAIL_DATA_DIR", dataDir_);
  env.try_emplace("MAIL_KEY", TEST_KEY);
  env.try_emplace("MAIL_TOKEN", randomHex(64));
  token_ = env.at("MAIL_TOKEN");
  rememberEngineToken(port_, token_);
  // Tests never reach real model services.
  env.try_emplace("OLLAMA_HOST", "127.0.0.1:1");
  env.try_emplace("ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
  Process::Options options;
  options.args = {builtProgram(program)};
  options.env = std::move(env);
  process_ = std::make_unique<Process>(std::move(options));
  // The ready line must match exactly; for port 40123 it is {"event":"ready","port":40123}.
  std::string ready = "{\"event\":\"ready\",\"port\":" + std::to_string(port_) + "}";
  if (!process_->waitForOutput(ready, std::chrono::seconds(20)))
    throw std::runtime_error("engine not ready: " + process_->out() + process_->err());
}

}  // namespace bm::test
