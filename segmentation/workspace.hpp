// The Python type `_Workspace`: working memory that one worker keeps from
// frame to frame, for the engine's arrays and the binding's own copies.
#pragma once

#include <cstdint>
#include <vector>

#include "fastmm.hpp"
#include "handles.hpp"

namespace binding {

// What a workspace holds between runs.
struct Kept {
    CmmWorkspace engine;
    std::vector<std::uint16_t> pixels;  // the binding's dense copy of the image
    std::vector<std::uint8_t> labels;   // the engine's labels before they are handed back
};

// A run's hold on a workspace, from `acquire` to its end: only one run at a
// time may use it, and a released workspace is back to no memory.
class WorkspaceUse {
public:
    WorkspaceUse() noexcept = default;
    WorkspaceUse(const WorkspaceUse &) = delete;
    WorkspaceUse &operator=(const WorkspaceUse &) = delete;
    ~WorkspaceUse();
    // `obj`: None (the run keeps nothing) or a `_Workspace` no other run
    // uses. False with TypeError or RuntimeError set otherwise.
    bool acquire(PyObject *obj);
    // The kept memory, null for none.
    Kept *kept() const noexcept { return kept_; }

private:
    Ref object_;
    Kept *kept_ = nullptr;
};

// Creates the type and adds it to `module` as `_Workspace`.
int add_workspace_type(PyObject *module);

}  // namespace binding
