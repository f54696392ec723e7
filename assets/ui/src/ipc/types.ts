// The records the pages read and write, as the launcher's commands give them.

export type GameState = "Running" | "Downloading" | "Processing" | "Idle";
export type DownloadPhase = "verifying" | "downloading" | "unpacking" | "installing";
export type LoaderType = "Forge" | "NeoForge" | "Fabric" | "Quilt";

export interface Progress {
  max_value: number;
  current_value: number;
  phase: DownloadPhase;
  current_item?: string | null;
}

export interface Image {
  value: string;
  type: "Url" | "File" | "Svg";
}

export interface Modloader {
  type: LoaderType;
  version?: string | null;
}

export interface WindowSize {
  width: number;
  height: number;
  refresh_rate: number;
}

export interface Installation {
  id: string;
  name: string;
  version: string;
  version_type: string;
  banner?: Image | null;
  icon?: Image | null;
  modloader?: Modloader | null;
  optifine?: unknown;
  java_settings: { xms?: number | null; java_path?: string | null; java_args?: string | null; java_mode?: string | null };
  window_settings: {
    fullscreen?: boolean | null;
    window_size?: WindowSize | null;
    open_with_start?: boolean | null;
    close_with_exit?: boolean | null;
    close_with_error?: boolean | null;
  };
  other_settings: {
    description?: string | null;
    server?: string | null;
    start_command?: string | null;
    wrapper_command?: string | null;
    stop_command?: string | null;
  };
  game_directory?: string | null;
  launch_directory?: string | null;
  played_time: number;
  create_time: number;
  last_launch_time: number;
  mods_count?: number;
  resource_packs_count?: number;
  shader_packs_count?: number;
  worlds_count?: number;
  favourite?: boolean;
  components?: unknown[];
  linked_modpack?: unknown;
}

export interface CatalogueVersion {
  id: string;
  type: string;
  url: string;
  releaseTime: string;
}

export interface VersionList {
  latest: { release: string; snapshot: string };
  versions: CatalogueVersion[];
}

export interface Account {
  type: "Microsoft" | "Wrenfold" | "Free";
  username: string;
  unique_id: string;
  played_time: number;
  created_at: number | string;
  last_played?: number | string | null;
  invalid_token?: boolean;
  email?: string | null;
}

export interface JavaInstallation {
  path: string;
  version?: string;
  [key: string]: unknown;
}

export interface MainMedia {
  name: string;
  url: string;
  kind: "image" | "video";
}

export interface StorageInfo {
  [key: string]: unknown;
}

export interface CommonConfig {
  language: string;
  after_launch_behavior: string;
  show_discord: boolean;
  enable_telemetry: boolean;
  system_decorations: boolean;
  add_servers: boolean;
  console_settings: {
    show_console_after_game_launching: boolean;
    close_console_after_game_exiting: boolean;
    show_console_after_game_crashing: boolean;
    rows_limit: number;
    font?: string | null;
    font_size: number;
  };
  window_size: { width: number; height: number; is_maximized: boolean; position: { x: number; y: number } };
  play_button_filters: Record<string, boolean>;
  enable_beta_optifine: boolean;
  minecraft_settings: {
    show_not_installed_versions: boolean;
    show_snapshots: boolean;
    show_old_releases: boolean;
    show_alphas: boolean;
    default_installations_path?: string | null;
    default_game_path?: string | null;
    icons_path?: string | null;
    java_settings: { xms?: number | null; java_path?: string | null; java_args?: string | null; java_mode?: string | null };
    window_settings: {
      fullscreen: boolean;
      window_size?: WindowSize | null;
      open_with_start: boolean;
      close_with_exit: boolean;
      close_with_error: boolean;
    };
    connect_to_server?: string | null;
    pre_launch_command?: string | null;
    wrapper_command?: string | null;
    post_exit_command?: string | null;
  };
  network_settings: {
    check_updates: boolean;
    update_channel: "stable" | "beta";
    request_timeout: number;
    pastebin_service: string;
    proxy_settings: {
      proxy_type: string;
      ip?: string | null;
      port?: number | null;
      login?: string | null;
      password?: string | null;
    };
    [key: string]: unknown;
  };
  parallel_downloads: number;
  link_resources: boolean;
  create_snapshots: boolean;
  main_media?: string | null;
  [key: string]: unknown;
}

// Every command the pages call.
export type CommandName =
  | "has_launcher_start"
  | "take_pending_deep_link"
  | "get_build_info"
  | "get_available_ram"
  | "get_installed_font_families"
  | "get_common_config"
  | "save_common_config"
  | "check_proxy_connection"
  | "get_storage_info"
  | "get_cache_info"
  | "clear_cache"
  | "upload_logs_to_pastebin"
  | "get_main_media"
  | "get_main_animation"
  | "get_minecraft_versions"
  | "get_modloader_support"
  | "get_forge_versions"
  | "get_neoforge_versions"
  | "get_fabric_versions"
  | "get_quilt_versions"
  | "get_all_installations"
  | "get_current_installation"
  | "set_current_installation"
  | "add_installation"
  | "update_installation"
  | "copy_installation"
  | "remove_installation"
  | "swap_installations"
  | "get_installation_icon_list"
  | "add_installation_icon"
  | "add_server_to_list"
  | "open_installation_dir"
  | "open_installation_logs"
  | "get_all_accounts"
  | "get_current_profile"
  | "set_current_profile"
  | "add_free_account"
  | "remove_account"
  | "get_microsoft_oauth_url"
  | "wrenfold_login"
  | "wrenfold_account"
  | "cancel_download"
  | "scan_java_installations"
  | "check_java_path"
  | "get_common_java"
  | "start_minecraft"
  | "stop_minecraft"
  | "get_game_state"
  | "plugin:log|info"
  | "plugin:dialog|open"
  | "plugin:opener|open_url"
  | "plugin:clipboard-manager|write_text";

// Every event the pages hear, with its payload.
export interface Events {
  "launcher:start": unknown;
  "coop:deep_link": unknown;
  "versions:updated": unknown;
  "installation:created": string;
  "installation:current": unknown;
  "profile:created": unknown;
  "profile:current": Account | null;
  "profile:removed": unknown;
  "downloader:progress": Progress;
  "game_manager:state": [string, GameState];
  "game:error": string;
  "game:log": string;
}
export type EventName = keyof Events;
