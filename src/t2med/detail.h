#pragma once
// Internals shared by the files of the t2med module.

namespace orvo::logx {
class Logger;
}

namespace orvo::t2med::detail {

// The module's logger (scope "t2med").
const logx::Logger& logger();

}  // namespace orvo::t2med::detail
