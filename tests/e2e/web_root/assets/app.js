// Asks the server whether setup is needed and shows the answer. The request is synchronous so the
// page holds the answer by the time it has loaded.
var request = new XMLHttpRequest();
request.open("GET", "/api/v1/setup/status", false);
request.send();
document.getElementById("status").textContent = request.status + " " + request.responseText;
