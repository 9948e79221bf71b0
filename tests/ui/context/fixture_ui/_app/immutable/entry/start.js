// The fixture interface's entry module: it marks the page as started, reads the build version from its
// own origin (as the real interface does) and shows what it found.
import { describe } from '../chunks/texts.js';

export async function start(root) {
	document.documentElement.dataset.module = 'started';
	try {
		const response = await fetch('/_app/version.json');
		const version = await response.json();
		document.documentElement.dataset.version = version.version;
	} catch (e) {
		document.documentElement.dataset.version = 'failed: ' + e;
	}
	root.textContent = describe(document.documentElement.dataset);
}
