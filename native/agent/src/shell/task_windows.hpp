// task_windows.hpp: task-window intents: tasks created for the user outside the desktop UI are
// queued, the desktop UI is started with "--progress-task" and the oldest id, and a desktop client
// that connects takes all queued ids over. At most 3 launches per batch, at least 1 s apart.
// Lock order: prompt_mutex first, then the hub's lock (only to read the two settings).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"

namespace quorvale::agent::shell {

// Off only when "desktop.progress_window" and "desktop.completion_window" are both false.
bool task_windows_enabled(const PreferenceValues& preferences);

// TaskWindowIntents::push: queues a task id and tries a launch. Called by capture and the browser bridge.
void push_task_window_intent(const std::shared_ptr<ShellContext>& context, std::string task_id);

// Starts the desktop UI for the oldest pending id when no launch is in flight, fewer than 3 were
// made for this batch and the spacing allows it.
void launch_task_windows(const std::shared_ptr<ShellContext>& context, Instant now);

// TaskWindowIntents::clear and ::log_omitted, with prompt_mutex held by the caller.
void clear_task_window_intents(PromptLaunchState& state);
void log_omitted_task_window_intents(PromptLaunchState& state);

// For the gateway session: a desktop client's first snapshot takes the pending intents over
// (one "captureTasksStarted" per id, oldest first), or drops them when task windows are off.
// `publish` announces one task id; without it the shell publishes on the hub itself.
void take_over_task_windows(const std::shared_ptr<ShellContext>& context,
                            const std::function<void(std::string task_id)>& publish = {});
// For the gateway session: a desktop client leaves (desktop_clients falls, not below zero) and a
// session that took the intents over ends; when it was the last desktop client, no launch starts
// within the next second.
void desktop_client_left(const std::shared_ptr<ShellContext>& context, bool took_over_task_windows);

}  // namespace quorvale::agent::shell
