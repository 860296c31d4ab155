// What the chat and the log panel share about the running turn: whether a turn is
// running, the tool cards by call id, live output that came before its card, and
// the running calls whose elapsed time the header clock shows.
export var state = { busy: false, tools: {}, pendingOut: {}, run: {} };
