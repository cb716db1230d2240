#pragma once
// Setting up the analysis models from the interface: what the machine and Ollama have, starting
// and installing Ollama, downloading and removing models as background jobs whose progress the
// page follows, and a short test of the local model and of Claude.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/core/async.h"
#include "engine/core/settings.h"

namespace bm::analysis::models {

struct CatalogEntry {
  std::string_view name;
  std::string_view label;
  double sizeGB;
  double minRamGB;
  std::string_view note;
};

inline constexpr std::array<CatalogEntry, 7> CATALOG{{
    {"qwen2.5:1.5b", "Qwen 2.5 — 1,5 Md", 1, 4, "très léger, tri correct sur les cas simples"},
    {"qwen2.5:3b", "Qwen 2.5 — 3 Md", 1.9, 6, "bon compromis pour un PC modeste"},
    {"qwen2.5:7b", "Qwen 2.5 — 7 Md", 4.7, 10, "recommandé : le plus fiable pour le tri"},
    {"qwen3:8b", "Qwen 3 — 8 Md", 5.2, 12, "plus récent, un peu plus lent"},
    {"qwen2.5:14b", "Qwen 2.5 — 14 Md", 9, 20, "PC puissant (carte graphique conseillée)"},
    {"llama3.2:3b", "Llama 3.2 — 3 Md", 2, 6, "alternative légère"},
    {"mistral:7b", "Mistral — 7 Md", 4.1, 10, "alternative, bon français"},
}};

// The largest Qwen 2.5 of the catalogue that the memory allows, else the smallest.
std::string recommendedFor(double ramGB);
// 1 to 80 ASCII letters, digits, '_', '.', '-', ':' or '/'.
bool validModelName(std::string_view name);

// A background operation (Ollama's installation, a model download) as the page sees it.
struct Job {
  std::string id;  // "install" or "pull:<model>"
  std::string kind;
  std::string label;
  std::string state = "running";
  std::string status = "démarrage";
  std::optional<int> percent;
  std::string startedAt;
  std::string error;

  json::object toJson() const;
};

class ModelSetup {
 public:
  struct Limits {
    // A download that receives nothing for this long has stalled: its job ends in error. Long
    // enough for Ollama to check the digest of a large model on a slow disk before its next line.
    std::chrono::milliseconds stall{std::chrono::minutes(5)};
    // After `ollama serve`, how often and how many times the service is asked whether it answers.
    std::chrono::milliseconds startPoll{500};
    int startTries = 40;
  };

  ModelSetup(Executor executor, core::Settings& settings);
  ModelSetup(Executor executor, core::Settings& settings, Limits limits);

  Task<json::object> status();
  // Returns once the service answers; starts `ollama serve` when it does not.
  Task<> start();
  // The install job at this moment; the work goes on in the background.
  json::object installOllama();
  // The download job at this moment; the work goes on in the background.
  json::object pull(const std::string& model);
  Task<> remove(const std::string& model);
  Task<json::object> testLocal(const std::string& model);
  Task<json::object> testClaude(const std::string& model);

  // Every job, in order of creation.
  json::array jobs() const;

  static bool claudeCliAvailable();
  static std::optional<std::filesystem::path> ollamaExe();

 private:
  std::shared_ptr<Job> beginJob(const std::string& id, const std::string& kind, const std::string& label,
                                bool& created);
  void endJob(Job& job, const std::exception_ptr& failure);
  Task<> runInstall(std::shared_ptr<Job> job);
  Task<> runPull(std::shared_ptr<Job> job, std::string model);

  Executor executor_;
  core::Settings& settings_;
  Limits limits_;
  // In order of creation; a finished job is replaced in place by a new one with its id.
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace bm::analysis::models
