#pragma once

namespace quillory {

// Assembles the application, runs its event loop and returns the exit status.
int run();

}  // namespace quillory
