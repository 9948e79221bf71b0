// The page is rendered in the web view only: nothing on a server, nothing ahead of time.
export const ssr = false;
export const prerender = false;
