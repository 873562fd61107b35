#pragma once
// Background work with an owner. Each task runs on a thread of its own and
// gets the group's stop token; Join requests stop and waits for every task,
// so no task runs on after the part of the program that started it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvo {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a thread of its own; false, and the task not run, once the
  // group is joined or when no thread could be started (logged). What a task
  // throws is logged under its name, never passed on.
  bool Spawn(std::string name, std::function<void(std::stop_token)> task);
  // Requests stop, waits for every task and refuses new ones.
  void Join();
  // Tasks that have not ended yet.
  size_t running() const;

 private:
  void Finished(uint64_t id);

  mutable std::mutex mu_;
  std::stop_source stop_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // threads whose task is done, not yet joined
  uint64_t nextId_ = 0;
  bool closed_ = false;
};

}  // namespace orvo
