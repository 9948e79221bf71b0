// The consent question's texts per purpose, and which answer each button gives.
import * as t from '$lib/i18n/texts';
import type { ConsentDecision, ConsentRequest } from '$lib/ipc/types';

export interface ConsentTexts {
  title: string;
  body: string;
  cancel: string;
  confirm: string;
  remember: boolean;
  hosts: string;
}

export function consentTexts(consent: ConsentRequest): ConsentTexts {
  const hosts = t.permission_hosts({ hosts: consent.hosts.join(', ') });
  switch (consent.purpose) {
    case 'asset':
      return {
        title: t.permission_asset_title(),
        body: t.permission_asset_body(),
        cancel: t.permission_asset_cancel(),
        confirm: t.permission_confirm(),
        remember: true,
        hosts
      };
    case 'fetchLimit':
      return {
        title: t.permission_limit_title(),
        body: t.permission_limit_body({ count: consent.files ?? 0 }),
        cancel: t.permission_cancel(),
        confirm: t.permission_limit_confirm(),
        remember: false,
        hosts
      };
    case 'taxonomy':
    default:
      return {
        title: t.permission_title(),
        body: t.permission_body(),
        cancel: t.permission_cancel(),
        confirm: t.permission_confirm(),
        remember: true,
        hosts
      };
  }
}

/** The confirm button: "always" with the remember box ticked, else "once" (always "once" at the fetch limit). */
export function confirmDecision(consent: ConsentRequest, remember: boolean): ConsentDecision {
  return remember && consent.purpose !== 'fetchLimit' ? 'always' : 'once';
}

/** The shown name of a report inside a package: the last non-empty segment of its path. */
export function reportName(path: string): string {
  const segments = path.split('/').filter((s) => s !== '');
  return segments.length > 0 ? segments[segments.length - 1] : path;
}
