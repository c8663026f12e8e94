// Entry module of the web interface. Module scripts run after the document is parsed.
const status = document.getElementById("status");
if (status) {
  status.textContent = "Ready";
  status.dataset.state = "ready";
}
