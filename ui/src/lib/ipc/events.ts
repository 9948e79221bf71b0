// One subscription function per event. Each resolves once the subscription is confirmed, to the
// operation that ends it, and hands its handler the payload alone.
import { listen, type Unsubscribe } from './bridge';
import type {
  ConsentRequest,
  DragPayload,
  JobStarted,
  JobStatus,
  MenuCommandEvent,
  NetLogEntry,
  ReportChoiceRequest,
  UpdateStatus,
  ViewerIdPayload,
  ViewerReady
} from './types';

export type { Unsubscribe };

function subscription<Payload>(event: string) {
  const subscribe = (handler: (payload: Payload) => void): Promise<Unsubscribe> => listen<Payload>(event, handler);
  return Object.assign(subscribe, { eventName: event });
}

// The backend's ten events.
export const onJobStarted = subscription<JobStarted>('job-started');
export const onJobChanged = subscription<JobStatus>('job-changed');
export const onConsentRequested = subscription<ConsentRequest>('consent-requested');
export const onReportChoiceRequested = subscription<ReportChoiceRequest>('report-choice-requested');
export const onViewerReady = subscription<ViewerReady>('viewer-ready');
export const onViewerClosed = subscription<ViewerIdPayload>('viewer-closed');
export const onMenuCommand = subscription<MenuCommandEvent>('menu-command');
export const onMessagesChanged = subscription<Record<string, never>>('messages-changed');
export const onNetLogAppended = subscription<{ entry: NetLogEntry }>('net-log-appended');
export const onUpdateStatusChanged = subscription<{ status: UpdateStatus }>('update-status-changed');

// Files dragged over and dropped on the main web view, sent by the web-view layer itself.
export const onDragEnter = subscription<DragPayload>('qen:drag-enter');
export const onDragLeave = subscription<DragPayload>('qen:drag-leave');
export const onDragDrop = subscription<DragPayload>('qen:drag-drop');
