// resources.hpp: the `/api/v1` resource routes, one frame entry each; the route table registers
// `resource<entry>` for its method. What each entry takes and answers is in its source file.
#pragma once

#include <memory>
#include <string>

#include "server/resource_frame.hpp"

namespace quorvale::api::api_server {

// Tasks, queues and the API's identity (resources_tasks.cpp).
extern const ResourceRoute service_info;
extern const ResourceRoute list_tasks;
extern const ResourceRoute create_task;
extern const ResourceRoute get_task;
extern const ResourceRoute list_queues;
extern const ResourceRoute pause_all_tasks;
extern const ResourceRoute resume_all_tasks;
extern const ResourceRoute pause_task;
extern const ResourceRoute resume_task;
extern const ResourceRoute delete_task;
extern const ResourceRoute rename_task;
extern const ResourceRoute change_task_url;
extern const ResourceRoute ignore_plugin_retry;

// Site logins, resolve preview and groups (resources_groups.cpp).
extern const ResourceRoute list_site_auth;
extern const ResourceRoute get_site_auth;
extern const ResourceRoute save_site_auth;
extern const ResourceRoute delete_site_auth;
extern const ResourceRoute resolve_preview;
extern const ResourceRoute list_groups;
extern const ResourceRoute create_group;
extern const ResourceRoute delete_group;
extern const ResourceRoute pause_group;
extern const ResourceRoute resume_group;

// RSS sources, items and feed validation (resources_rss.cpp).
extern const ResourceRoute list_rss_sources;
extern const ResourceRoute create_rss_source;
extern const ResourceRoute update_rss_source;
extern const ResourceRoute delete_rss_source;
extern const ResourceRoute refresh_rss_source;
extern const ResourceRoute list_rss_items;
extern const ResourceRoute act_on_rss_item;
extern const ResourceRoute validate_rss_feed;

// Plugins and the market (resources_plugins.cpp).
extern const ResourceRoute list_plugins;
extern const ResourceRoute install_plugin;
extern const ResourceRoute install_dev_plugin;
extern const ResourceRoute set_plugin_enabled;
extern const ResourceRoute update_plugin_settings;
extern const ResourceRoute plugin_auth;
extern const ResourceRoute uninstall_plugin;
extern const ResourceRoute list_market;
extern const ResourceRoute install_market_plugin;

// The reply of the three install routes once the install succeeded: the identity and the
// components it still lacks, which the host hands over once.
ResourceReply plugin_install_reply(std::shared_ptr<LocalApiHost> host, HostResult<std::string> installed);

}  // namespace quorvale::api::api_server
