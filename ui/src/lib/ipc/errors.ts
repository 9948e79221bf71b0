import * as t from '$lib/i18n/texts';
import type { ErrorInfo } from './types';

/** A rejection is the command layer's ErrorInfo exactly when it is a non-null object with a `code`. */
export function isErrorInfo(value: unknown): value is ErrorInfo {
  return typeof value === 'object' && value !== null && 'code' in value;
}

/** The sentence shown under a button whose action was rejected. */
export function actionFailureText(rejection: unknown): string {
  if (isErrorInfo(rejection) && rejection.code === 'JOBS_RUNNING') return t.error_jobsRunning_body();
  return t.error_actionFailed();
}
