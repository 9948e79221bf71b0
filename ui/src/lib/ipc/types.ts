// The records the interface exchanges with the backend, as they travel on the wire (camelCase keys;
// absent optional keys are left out).

export type Language = 'nl' | 'en';
export type Theme = 'system' | 'light' | 'dark';

export type ErrorCode =
  | 'NOT_AN_IXBRL_REPORT'
  | 'INVALID_ARCHIVE'
  | 'TAXONOMY_DOWNLOAD_FAILED'
  | 'TAXONOMY_UNAVAILABLE'
  | 'TAXONOMY_INCOMPLETE'
  | 'PROCESSING_FAILED'
  | 'DISK_FULL'
  | 'UPDATE_REQUIRED'
  | 'JOBS_RUNNING'
  | 'INTERNAL_ERROR';

export interface ErrorInfoParams {
  bytes?: number;
  count?: number;
  hosts?: string[];
}

/** The rejection value of an application command that failed, and the error of a failed job. */
export interface ErrorInfo {
  code: ErrorCode;
  params: ErrorInfoParams;
  reportId?: string;
}

export type JobState = 'queued' | 'running' | 'waitingConsent' | 'waitingChoice' | 'done' | 'failed' | 'cancelled';
export type JobStep = 'check' | 'taxonomy' | 'taxonomyDownload' | 'viewer';

export interface JobStatus {
  jobId: string;
  state: JobState;
  step?: JobStep;
  queuePosition?: number;
  slow?: boolean;
  error?: ErrorInfo;
}

export interface JobStarted {
  jobId: string;
  fileName: string;
  path: string;
}

export type ConsentPurpose = 'asset' | 'taxonomy' | 'fetchLimit';
export type ConsentDecision = 'once' | 'always' | 'cancel';

export interface ConsentRequest {
  jobId: string;
  consentId: string;
  purpose: ConsentPurpose;
  hosts: string[];
  files?: number;
}

export interface ReportChoiceRequest {
  jobId: string;
  reports: string[];
}

export interface ViewerReady {
  viewerId: string;
  jobId: string;
  title: string;
  reportPackageHash?: string;
  unavailableHosts?: string[];
}

export interface ViewerIdPayload {
  viewerId: string;
}

export type MenuCommand =
  | 'openReport'
  | 'closeReport'
  | 'nextReport'
  | 'previousReport'
  | 'showReport'
  | 'focusReport'
  | 'settings';

export interface MenuCommandEvent {
  command: MenuCommand;
  index?: number;
}

export type UpdatePhase = 'current' | 'checking' | 'downloading' | 'required' | 'unavailable';

export interface UpdateStatus {
  appVersion: string;
  minimumVersion?: string;
  phase: UpdatePhase;
  ready?: string;
  version?: string;
}

export type InstallOutcome = 'notReady' | 'offline' | 'failed';
export type SendOutcome = 'sent' | 'gone' | 'failed' | 'disabled' | 'busy';
export type EventSource = 'shell' | 'sidecar' | 'ui';

export interface CrashReportSummary {
  created: string;
  errorCode: ErrorCode;
  id: string;
  source: EventSource;
}

export interface RecentItem {
  found: boolean;
  id: string;
  openedAt: string;
  path: string;
  reportPackageHash?: string;
  reportPath: string;
  title: string;
}

export interface MessageItem {
  dismissed: boolean;
  id: string;
  linkLabel?: string;
  severity: 'info' | 'warning';
  text: string;
}

export interface UiFrame {
  function: string;
  line?: number;
}

export interface ViewerPlacement {
  viewerId: string;
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface TaxonomySetUsage {
  setId: string;
  name: string;
  bytes: number;
}

export interface StorageUsage {
  viewerCacheBytes: number;
  viewerCacheLimitBytes: number;
  viewerCacheMaxAgeDays: number;
  fetchedBytes: number;
  sets: TaxonomySetUsage[];
}

export interface SourceItem {
  setId: string;
  name: string;
  owner: string;
  notice: string;
  hasLink: boolean;
}

export type NetLogPurpose = 'taxonomy' | 'asset' | 'manifest' | 'update' | 'crashReport';
export type NetLogDecision = 'trusted' | 'allowed' | 'refused';

export interface NetLogEntry {
  at: string;
  host: string;
  purpose: NetLogPurpose;
  decision: NetLogDecision;
  bytes?: number;
}

/** The paths of a drag over the main web view, in drag order (empty when the drag left). */
export interface DragPayload {
  paths: string[];
}
