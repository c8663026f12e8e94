// The start-up status area: one list item per step (id "step-…"), each with a state shown as text
// and kept in data-state ("pending", "done", "failed", "unchecked") for styling and tests.

const STATE_TEXT = {
  pending: "pending",
  done: "done",
  failed: "failed",
  unchecked: "not checked yet",
};

// Sets the state of the step with element id `id`; `text` replaces the default wording of the state.
export function setStep(id, state, text = STATE_TEXT[state] ?? state) {
  const item = document.getElementById(id);
  if (!item) return;
  item.dataset.state = state;
  const label = item.querySelector(".step__state");
  if (label) label.textContent = text;
}
