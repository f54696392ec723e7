// The records the pages read and write, as the launcher's commands give them.

export type GameState = "Running" | "Downloading" | "Processing" | "Idle";
export type DownloadPhase = "verifying" | "downloading" | "unpacking" | "installing";
export type LoaderType = "Forge" | "NeoForge" | "Fabric" | "Quilt";

export interface Progress {
  max_value: number;
  current_value: number;
  phase: DownloadPhase;
  current_item?: string | null;
  // While the game files' transfers are held: waiting for the server, or
  // about to try again (attempt `attempt` of `attempts`); absent while they move.
  link?: "waiting" | "retrying" | null;
  attempt?: number;
  attempts?: number;
}

export interface Image {
  value: string;
  type: "Url" | "File" | "Svg";
}

export interface Modloader {
  type: LoaderType;
  version?: string | null;
}

// One OptiFine build of the catalogue, as an installation also keeps it.
export interface OptifineVersion {
  mcversion: string;
  type: string;
  patch: string;
  filename: string;
  forge?: string | null;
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
  optifine?: OptifineVersion | null;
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
  linked_modpack?: LinkedModpack | null;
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

// The launcher's own update offer, and the progress of installing it.
export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  notes: string | null;
}
export interface DownloadProgress {
  downloaded: number;
  contentLength: number | null;
}
export type UpdaterInstallSupport = "supported" | "notAnAppImage" | "readOnlyMount";

// The facts of the launcher's build, and the host's system name, version and architecture.
export interface BuildInfo {
  commit: string;
  dirty: boolean;
  buildTime: string;
  version?: string;
}
export type HostInfo = [string, string, string];

export interface StorageInfo {
  [key: string]: unknown;
}

// One installation's part of the storage report: its files and world folders.
export interface FileStorageInfo {
  name: string;
  path: string;
  bytes: number;
}
export interface DirStorageInfo {
  name: string;
  bytes: number;
}
export interface InstallationStorageInfo {
  id: string;
  name: string;
  icon: Image | null;
  version_bytes: number;
  mods: FileStorageInfo[];
  resourcepacks: FileStorageInfo[];
  worlds: DirStorageInfo[];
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

// One file of an installation's mods, resource packs or shader packs.
export interface ContentFile {
  id: string;
  name: string;
  version: string;
  description: string | null;
  authors: string | null;
  filename: string;
  filesize: number;
  enabled: boolean;
  modified_at: number;
  icon_url: string | null;
  website_url: string | null;
  project_id: string | null;
  source: string | null;
  version_id: string | null;
}

// A file with a newer version at its provider.
export interface ContentUpdate {
  mod_id: string;
  project_id: string;
  source: string;
  new_version: string;
  new_version_id: string;
}

// A file a modpack installation left out: one the pack gives no address
// for (a CurseForge file its author lets only the site hand out, with its
// project page), or one whose path would leave the game folder.
export interface SkippedFile {
  path: string;
  reason: "no_download" | "unsafe_path";
  page: string | null;
}

// A file whose update lookup failed, with the failure's text.
export interface ContentUpdateFailure {
  mod_id: string;
  error: string;
}

// The answer of an update check; `unchecked` names the rows nobody could look up.
export interface ContentUpdateCheck {
  updates: ContentUpdate[];
  failed: ContentUpdateFailure[];
  unchecked: string[];
}

export interface ModDownloadProgress {
  id: string;
  name: string;
  current: number;
  total: number;
  phase: string;
  current_item: string | null;
  installation_id: string | null;
  // Only on the "done" event of a modpack installation that left files out.
  skipped?: SkippedFile[];
  // A batch's bytes in place or arriving, and all it expects (0: unknown).
  bytes?: number;
  bytes_total?: number;
  // While its transfers are held: waiting for the server, or about to try
  // again (attempt `attempt` of `attempts`); null while bytes move.
  link?: "waiting" | "retrying" | null;
  attempt?: number;
  attempts?: number;
}

export interface CatalogueFile {
  id: string;
  download_url: string | null;
  file_name: string;
  file_size: number;
  versions: string[];
  loader: string[];
}

// One catalogue hit of Modrinth or CurseForge.
export interface Modification {
  id: string;
  name: string;
  slug: string;
  project_type: string;
  description: string;
  icon_url: string;
  author: string;
  downloads: number;
  follows: number;
  website_url: string;
  date: string;
  categories: { name: string }[];
  versions: string[];
  loader: string[];
  featured_gallery: string | null;
  files: CatalogueFile[];
  dependencies: Modification[];
}

export interface ModificationPage {
  mods: Modification[];
  pagination: { offset: number; page_size: number; total_count: number };
}

export interface ApiCategory {
  id: string;
  name: string;
}

export interface ModpackVersion {
  id: string;
  name: string;
  version_number: string;
  version_type: string;
  game_versions: string[];
  loaders: string[];
  date: string;
}

export interface Snapshot {
  id: string;
  installation_id: string;
  created_at: number;
  reason: string;
  label: string | null;
  version: string;
  version_type: string;
  modloader: Modloader | null;
  linked_modpack: unknown;
  includes_saves: boolean;
  size_bytes: number;
  mods_count: number;
  captured: string[];
}

// A modpack update that may still be taken back.
export interface PendingRollback {
  installation_id: string;
  installation_name: string;
  snapshot_id: string;
  modpack_name: string;
  from_version: string | null;
  to_version: string | null;
  applied_at: number;
  crashed_at: number | null;
  failure: string | null;
}

export interface ResourceStoreStats {
  physical_bytes: number;
  logical_bytes: number;
  reclaimed_bytes: number;
  file_count: number;
  store_count: number;
  unlinkable_installations: number;
}

export interface SweepReport {
  reaped: number;
  reclaimed_bytes: number;
  uris_pruned: number;
}

export interface LinkedModpack {
  source: string;
  project_id: string;
  version_id: string;
  name: string;
  author?: string | null;
  icon_url?: string | null;
  website_url?: string | null;
  version_number?: string | null;
}

export interface ModpackModChange {
  name: string;
  filename: string;
  from_version: string | null;
  to_version: string | null;
  from_label: string | null;
  // The target's version number, where the source names one.
  to_label?: string | null;
}

export interface ModpackUpdatePlan {
  installation_id: string;
  modpack_name: string;
  source: string;
  current_version_id: string;
  current_version_number: string | null;
  target_version_id: string;
  target_version_number: string | null;
  current_mc_version: string;
  target_mc_version: string;
  current_loader: string | null;
  target_loader: string | null;
  current_mod_count: number;
  target_mod_count: number;
  added: ModpackModChange[];
  updated: ModpackModChange[];
  removed: ModpackModChange[];
  saves_size_bytes: number;
  inferred_current_state: boolean;
}

export interface DetectedLauncher {
  kind: string;
  root: string | null;
  instance_count: number;
  unsupported: boolean;
}

export interface ExternalInstance {
  id: string;
  name: string;
  minecraft_version: string;
  modloader: { loader_type: string; version: string } | null;
  icon_path: string | null;
  mod_count: number;
  resourcepack_count: number;
  shaderpack_count: number;
  world_count: number;
  warning: string | null;
  // Why it cannot be imported, as a translation key ("key|file"); null when it can.
  unreadable: string | null;
  [key: string]: unknown;
}

// An instance of "import_launcher_instances" that did not come over whole:
// `reason` is a translation key ("key|argument") or, for another failure,
// the error's own text.
export interface IncompleteImport {
  id: string;
  reason: string;
  // The kind of the failure that kept it out, its HTTP status and what it is about, when known.
  kind?: string;
  status?: number;
  subject?: string;
  // The first files that did not arrive, by their place in the instance.
  missing?: string[];
}

export interface ImportProgress {
  id: string;
  current: number;
  total: number;
  phase: "reading" | "extracting" | "copying" | "done";
}

// Every command the pages call.
export type CommandName =
  | "has_launcher_start"
  | "get_start_step"
  | "take_pending_deep_link"
  | "answer_close_request"
  | "coop_service_online"
  | "create_lobby"
  | "change_lobby_installation"
  | "join_lobby"
  | "refresh_lobby"
  | "prepare_lobby_installation"
  | "close_lobby"
  | "leave_lobby"
  | "kick_lobby_player"
  | "get_lobby_state"
  | "get_lobby_candidates"
  | "get_lobby_installation_options"
  | "get_lobby_mod_share"
  | "get_coop_animation"
  | "get_build_info"
  | "get_build_time"
  | "get_host_info"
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
  | "list_main_media"
  | "add_main_media"
  | "select_main_media"
  | "delete_main_media"
  | "clear_main_media"
  | "clear_installation_mods"
  | "open_main_media_dir"
  | "get_main_animation"
  | "get_minecraft_versions"
  | "get_minecraft_version"
  | "get_minecraft_latest_version"
  | "get_modloader_support"
  | "get_forge_versions"
  | "get_neoforge_versions"
  | "get_fabric_versions"
  | "get_quilt_versions"
  | "get_optifine_versions"
  | "get_all_installations"
  | "get_installation"
  | "get_current_installation"
  | "set_current_installation"
  | "add_installation"
  | "update_installation"
  | "copy_installation"
  | "remove_installation"
  | "swap_installations"
  | "get_installation_icon_list"
  | "add_installation_icon"
  | "delete_installation_icon"
  | "show_installation_icon"
  | "add_server_to_list"
  | "open_installation_dir"
  | "open_installation_logs"
  | "open_installation_crash_reports"
  | "open_installation_screen_dir"
  | "open_game_path"
  | "open_minecraft_subdir"
  | "get_all_accounts"
  | "get_current_profile"
  | "set_current_profile"
  | "account_exist"
  | "add_free_account"
  | "remove_account"
  | "rename_free_account"
  | "swap_accounts"
  | "get_microsoft_oauth_url"
  | "wrenfold_login"
  | "wrenfold_account"
  | "wrenfold_logout"
  | "cancel_download"
  | "scan_java_installations"
  | "check_java_path"
  | "get_common_java"
  | "start_minecraft"
  | "start_minecraft_connected"
  | "start_minecraft_with_profiler"
  | "start_fast_minecraft"
  | "stop_minecraft"
  | "get_game_state"
  | "get_download_progress"
  | "get_game_output"
  | "get_running_games"
  | "get_installation_mods"
  | "get_installation_resourcepacks"
  | "get_installation_shaders"
  | "add_mod_files"
  | "add_resourcepack_files"
  | "add_shader_files"
  | "delete_mod"
  | "delete_resourcepack"
  | "delete_shader"
  | "toggle_mod"
  | "toggle_resourcepack"
  | "toggle_shader"
  | "show_mod_file"
  | "show_resourcepack_file"
  | "show_shader_file"
  | "get_mod_icon"
  | "get_resourcepack_icon"
  | "installation_supports_shaders"
  | "open_installation_mods_dir"
  | "open_installation_resourcepacks_dir"
  | "open_installation_shaders_dir"
  | "watch_mods_dir"
  | "watch_resourcepacks_dir"
  | "watch_shaders_dir"
  | "unwatch_mods_dir"
  | "unwatch_resourcepacks_dir"
  | "unwatch_shaders_dir"
  | "installation_saves_size"
  | "check_mod_updates"
  | "check_resourcepack_updates"
  | "check_shader_updates"
  | "download_modification"
  | "search_modifications"
  | "get_modification_categories"
  | "list_installation_snapshots"
  | "restore_installation_snapshot"
  | "delete_installation_snapshot"
  | "pending_modpack_rollbacks"
  | "dismiss_modpack_rollback"
  | "get_resource_store_stats"
  | "sweep_resource_store"
  | "get_legacy_store_info"
  | "delete_legacy_store"
  | "detect_launchers"
  | "scan_launcher_instances"
  | "import_launcher_instances"
  | "import_modpack_archive"
  | "cancel_import"
  | "get_modpack_versions"
  | "install_modpack"
  | "plan_modpack_update"
  | "apply_modpack_update"
  | "reinstall_modpack"
  | "unlink_modpack"
  | "get_saved_skins"
  | "save_skin_from_file"
  | "save_skin_from_url"
  | "update_saved_skin"
  | "duplicate_saved_skin"
  | "delete_saved_skin"
  | "read_saved_skin"
  | "replace_saved_skin"
  | "set_saved_skin_cape"
  | "clear_saved_skin_cape"
  | "read_saved_skin_cape"
  | "account_get_textures"
  | "account_set_skin"
  | "account_upload_skin"
  | "account_reset_skin"
  | "account_set_cape"
  | "apply_saved_skin"
  | "get_my_skin"
  | "upload_skin"
  | "reset_skin"
  | "upload_cape"
  | "reset_cape"
  | "apply_saved_skin_to_wrenfold"
  | "get_player_skin"
  | "get_skin_profile"
  | "read_skin_file"
  | "fetch_texture"
  | "get_account_head"
  | "get_player_head"
  | "get_head_by_name"
  | "get_player_skin_texture"
  | "get_player_cape_texture"
  | "get_news"
  | "get_news_image"
  | "social_feed"
  | "servers_catalog"
  | "server_details"
  | "server_rules"
  | "social_my_profile"
  | "social_bookmarks"
  | "social_post"
  | "social_view_post"
  | "social_create_post"
  | "social_delete_post"
  | "social_like_post"
  | "social_bookmark_post"
  | "social_comments"
  | "social_add_comment"
  | "social_delete_comment"
  | "social_trending_posts"
  | "social_trending_tags"
  | "social_update_profile"
  | "social_profile"
  | "social_follow"
  | "social_followers"
  | "social_following"
  | "social_search_profiles"
  | "social_suggested_profiles"
  | "social_report"
  | "social_report_status"
  | "social_retract_report"
  | "get_launcher_releases"
  | "check_for_update"
  | "download_and_install_update"
  | "updater_install_support"
  | "discord_set_activity"
  | "plugin:log|info"
  | "plugin:dialog|open"
  | "plugin:opener|open_url"
  | "plugin:opener|open_path"
  | "plugin:clipboard-manager|write_text";

export interface SavedSkin {
  id: string;
  name: string;
  variant: string;
  has_cape: boolean;
}

export interface CapeOption {
  id: string;
  url: string;
  alias?: string | null;
  active: boolean;
}

// What a Microsoft account wears.
export interface SkinTextures {
  skin_url?: string | null;
  variant: string;
  capes: CapeOption[];
}

// What a skins-service player wears.
export interface SkinProfile {
  id: string;
  name: string;
  skin_url?: string | null;
  model: string;
  cape_url?: string | null;
}

// What Mojang's services publish for a player name.
export interface MojangTexture {
  url: string;
  metadata?: { model: string } | null;
}
export interface Textures {
  profileId: string;
  profileName: string;
  textures: { CAPE?: MojangTexture | null; SKIN?: MojangTexture | null };
  timestamp: number;
}

export interface NewsItem {
  id: number;
  slug: string;
  title: string;
  description: string;
  body: string;
  category: string;
  creation_date: string;
  image?: string | null;
}

export interface NewsPage {
  items: NewsItem[];
  page: number;
  page_count: number;
  total: number;
}

// The social service's posts, as the service gives them.
export interface FeedPage {
  items: unknown[];
  nextCursor?: string | null;
}

// The server catalogue's servers, as the service gives them.
export interface ServerPage {
  content: unknown[];
  page: unknown;
}

export interface LauncherRelease {
  version: string;
  channel: string;
  notes: string;
  pub_date?: string | null;
}

export interface LauncherReleasePage {
  items: LauncherRelease[];
  page: number;
  page_count: number;
  total: number;
}

// ---- co-op --------------------------------------------------------------------

export type LobbyStatus = "waiting" | "serving" | "closed";
export type LoaderKind = "vanilla" | "fabric" | "forge" | "neoforge" | "quilt";

export interface LobbyPlayer {
  name: string;
  uuid: string;
}

export interface ModRef {
  source: string;
  project_id: string;
  version_id: string;
  file_name: string;
  name: string;
  kind: "mod" | "resourcepack" | "shader";
}

export interface LobbyRuntime {
  kind: "vanilla" | "loader" | "modpack";
  mc_version: string;
  loader?: { type: LoaderKind; version?: string } | null;
  modpack?: { source: string; project_id: string; version_id: string; name: string; icon_url?: string | null } | null;
  mods: ModRef[];
}

// How strictly the host wants guests to match, one level per aspect.
export interface CompatibilityPolicy {
  mc_version?: string;
  loader?: string;
  modpack?: string;
  mods?: string;
}

export type TunnelState =
  | { state: "disconnected" }
  | { state: "connecting" }
  | { state: "connected"; players: number }
  | { state: "failed"; reason: string };

// The lobby the launcher is in, as "lobby:state" and the lobby commands give it.
export interface LobbySnapshot {
  role: "host" | "player";
  session_id: string;
  invite_url?: string;
  server_address: string;
  host_name: string;
  status: LobbyStatus;
  players: LobbyPlayer[];
  player_count: number;
  connected_players?: number;
  runtime: LobbyRuntime;
  compatibility: CompatibilityPolicy;
  max_players?: number;
  installation_id?: string;
  game_running: boolean;
  tunnel: TunnelState;
}

export interface Mismatch {
  field: string;
  expected?: string | null;
  actual?: string | null;
  enforcement: string;
}

// The co-op service's verdict on a join.
export interface Compatibility {
  compatible: boolean;
  mismatches: Mismatch[];
  checked: boolean;
}

export interface LobbyInstallationChoice {
  options: { installation_id: string; missing: number }[];
  fallback_name: string;
  fallback_downloads: boolean;
}

export interface ModShare {
  mods: ModRef[];
  local_only: string[];
}

// How far the lobby's missing content has got ("lobby:mods").
export interface ModSyncProgress {
  current: number;
  total: number;
  name: string;
  phase: "installing" | "done";
}

// A failure of a launch as "game:error" tells it: the native display text,
// and beside it the failure's kind (and HTTP status) and the file it names,
// as a rejected command carries them.
export interface GameError {
  message: string;
  kind?: string;
  status?: number;
  subject?: string;
  reason?: string;
}

// What the launcher keeps of the games' output: one run per launch.
export interface GameLine {
  run: number;
  seq: number;
  line: string;
}
export interface GameRun {
  run: number;
  id: string;
  name: string;
  started: number;
  game_started?: boolean;
  ended?: boolean;
  dropped?: number;
  lines?: { seq: number; line: string }[];
}
export interface GameOutputSnapshot {
  runs: GameRun[];
  last_seq: number;
}

// Every event the pages hear, with its payload.
export interface Events {
  "launcher:start": unknown;
  "coop:deep_link": string;
  "lobby:state": LobbySnapshot | null;
  "lobby:tunnel_state": TunnelState;
  "lobby:kicked": null;
  "lobby:join_rejected": Compatibility;
  "lobby:join_warnings": Compatibility;
  "lobby:mods": ModSyncProgress;
  "lobby:mods_failed": string[];
  "versions:updated": unknown;
  // An attempt to fetch the game versions failed: the page's "still loading" answer with its cause's kind.
  "versions:failed": GameError;
  "launcher:start_step": { step: string; seq: number };
  // The main window was closed while operations run: the page asks, and answers with answer_close_request.
  "launcher:close_requested": null;
  // The launcher is ending in order (a signal's name, or "close"): what runs is being cancelled.
  "launcher:ending": string;
  "installation:created": string;
  "installation:current": unknown;
  "profile:created": unknown;
  "profile:current": Account | null;
  "profile:removed": unknown;
  "wrenfold:changed": { id: string; nickname: string; email?: string | null } | null;
  "downloader:progress": Progress | null;
  "installation:played_time": [string, number];
  "game_manager:state": [string, GameState];
  // A launch's failure: its text and, where the native side knows it, its kind.
  "game:error": GameError;
  // A line of a game's output with its run, or a bare line of an installer.
  "game:log": string | GameLine;
  "game:run": GameRun;
  "mods:changed": string;
  "resourcepacks:changed": string;
  "shaders:changed": string;
  "mod-download:progress": ModDownloadProgress;
  "modpack:update_failed": PendingRollback;
  "import:progress": ImportProgress;
  "updater://progress": DownloadProgress;
}
export type EventName = keyof Events;
