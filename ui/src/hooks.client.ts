import type { HandleClientError } from '@sveltejs/kit';

// The router's own errors (a route that fails to load, for instance) go to the console only.
export const handleError: HandleClientError = ({ error }) => {
  console.error('unknown', error);
};
