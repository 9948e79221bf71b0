// One wrapper per application command. Each sends its request as the one argument `request` (an empty
// object for the commands without input) and returns the bridge's promise unchanged: no catching, no
// retrying; the caller decides.
import { invoke } from './bridge';
import type {
  ConsentDecision,
  CrashReportSummary,
  InstallOutcome,
  Language,
  MessageItem,
  NetLogEntry,
  RecentItem,
  SendOutcome,
  SourceItem,
  StorageUsage,
  Theme,
  UiFrame,
  UpdateStatus,
  ViewerPlacement
} from './types';

type Empty = Record<string, never>;

function command<Request extends object, Result = void>(name: string) {
  const call = (request: Request): Promise<Result> => invoke<Result>(name, { request });
  return Object.assign(call, { commandName: name });
}

export const answerConsent = command<{ jobId: string; consentId: string; decision: ConsentDecision }>('answer_consent');
export const cancelJob = command<{ jobId: string }>('cancel_job');
export const chooseReport = command<{ jobId: string; reportPath: string }>('choose_report');
export const clearCache = command<Empty, { removedViewers: number }>('clear_cache');
export const clearFetchedTaxonomies = command<Empty>('clear_fetched_taxonomies');
export const closeViewer = command<{ viewerId: string }>('close_viewer');
export const deleteTaxonomySet = command<{ setId: string }>('delete_taxonomy_set');
export const discardCrashReport = command<{ id: string }>('discard_crash_report');
export const dismissMessage = command<{ id: string }>('dismiss_message');
export const exportNetLog = command<Empty, { saved: boolean }>('export_net_log');
export const getSettings = command<Empty, { language: Language; theme: Theme }>('get_settings');
export const getStorageUsage = command<Empty, StorageUsage>('get_storage_usage');
export const getUpdateStatus = command<Empty, UpdateStatus>('get_update_status');
export const installUpdate = command<Empty, { outcome: InstallOutcome }>('install_update');
export const listAllowedHosts = command<Empty, { hosts: string[] }>('list_allowed_hosts');
export const listCrashReports = command<Empty, { enabled: boolean; reports: CrashReportSummary[] }>('list_crash_reports');
export const listLicenses = command<Empty, { sources: SourceItem[]; thirdPartyNotices?: string | null }>('list_licenses');
export const listMessages = command<Empty, { messages: MessageItem[] }>('list_messages');
export const listNetLog = command<Empty, { entries: NetLogEntry[] }>('list_net_log');
export const listRecent = command<Empty, { items: RecentItem[] }>('list_recent');
export const moveFocus = command<{ target: 'main' } | { target: 'viewer'; viewerId: string }>('move_focus');
export const openDownloadPage = command<Empty>('open_download_page');
export const openMessageLink = command<{ id: string }>('open_message_link');
export const openReport = command<{ path: string }, { jobId: string }>('open_report');
export const openSourceLink = command<{ setId: string }>('open_source_link');
export const openViewerWindow = command<{ viewerId: string }>('open_viewer_window');
export const pickReportFile = command<Empty, { path?: string | null }>('pick_report_file');
export const previewCrashReport = command<{ id: string }, { json?: string | null }>('preview_crash_report');
export const recordUiError = command<{ frames: UiFrame[] }, { reportId?: string | null }>('record_ui_error');
export const removeRecent = command<{ id: string }>('remove_recent');
export const revokeAllowedHost = command<{ host: string }>('revoke_allowed_host');
export const sendCrashReport = command<{ id: string }, { outcome: SendOutcome }>('send_crash_report');
export const setSettings = command<{ language: Language } | { theme: Theme }>('set_settings');
export const showViewers = command<{ placements: ViewerPlacement[]; viewportHeight: number }>('show_viewers');
export const uiReady = command<Empty>('ui_ready');

// The framework's own commands that the main page may call.

/** The package version text, for example "0.1.12". */
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version', {});
}

/** The window's title-bar theme; null follows the system. */
export function setWindowTheme(theme: 'light' | 'dark' | null): Promise<void> {
  return invoke<void>('plugin:window|set_theme', { theme });
}

/** A native pop-up menu, kept by the backend until the page is unloaded. */
export function newMenu(items: { id: string; text: string }[]): Promise<{ rid: number }> {
  return invoke<{ rid: number }>('plugin:menu|new', { items });
}

/** Opens the menu at the pointer; resolves with the chosen item's id, or null when dismissed. */
export function popupMenu(rid: number): Promise<{ id: string | null }> {
  return invoke<{ id: string | null }>('plugin:menu|popup', { rid });
}
