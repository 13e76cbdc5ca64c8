// bindings.hpp: a seam for tests of the binding, report and removal steps.
// Two steps pass the session guard twice with only in-memory work between; a test can end the
// session exactly between them through this hook. It is empty in the agent.
#pragma once

#include <functional>
#include <string_view>

namespace quorvale::agent::remote::step_seam {

// Called with the name of the point reached: "binding timestamps" (a rebuild bound something and
// is about to stamp it), "conflict record" (a conflict settled the binding and is about to
// record the status). Set before the step runs and cleared after it.
extern std::function<void(std::string_view)> reached;

inline void reach(std::string_view point) {
    if (reached) reached(point);
}

}  // namespace quorvale::agent::remote::step_seam
