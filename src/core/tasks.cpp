#include "core/tasks.h"

#include "core/logx.h"

namespace orvo {

namespace {
const logx::Logger kLog("orvo-local");
}

bool TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> task) {
  std::vector<std::thread> ended;
  std::unique_lock lk(mu_);
  if (closed_) return false;
  ended.swap(ended_);
  uint64_t id = nextId_++;
  try {
    // Started under the lock, so the task cannot end before it is recorded.
    running_.emplace(id, std::thread([this, id, name = std::move(name), task = std::move(task),
                                      token = stop_.get_token()] {
      try {
        task(token);
      } catch (const std::exception& e) {
        kLog.Error("Background task failed", logx::Meta{{"task", name}, {"error", e.what()}});
      } catch (...) {
        kLog.Error("Background task failed", logx::Meta{{"task", name}});
      }
      Finished(id);
    }));
  } catch (const std::system_error& e) {
    kLog.Error("Background task not started", logx::Meta{{"error", e.what()}});
    lk.unlock();
    for (auto& t : ended) t.join();
    return false;
  }
  lk.unlock();
  // Threads of tasks that ended earlier are only returning; joining is quick.
  for (auto& t : ended) t.join();
  return true;
}

void TaskGroup::Finished(uint64_t id) {
  std::lock_guard lk(mu_);
  auto node = running_.extract(id);
  // After Join has taken the thread over, Join joins it.
  if (!node.empty()) ended_.push_back(std::move(node.mapped()));
}

void TaskGroup::Join() {
  std::unique_lock lk(mu_);
  closed_ = true;
  stop_.request_stop();
  std::vector<std::thread> all;
  for (auto& [id, t] : running_) all.push_back(std::move(t));
  running_.clear();
  for (auto& t : ended_) all.push_back(std::move(t));
  ended_.clear();
  lk.unlock();
  for (auto& t : all) t.join();
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

}  // namespace orvo
