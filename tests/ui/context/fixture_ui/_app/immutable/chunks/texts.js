// A second module of the fixture interface, so that the policy carries more than one file hash.
export function describe(data) {
	return 'Interface fixture ' + (data.version || 'without version') + ' (' + (data.boot || 'no boot') + ')';
}
