// Test extension: drives velkornh through the browser's native messaging
// and posts every reply to the test's loopback HTTP server. CONFIG comes from
// config.js, which the test writes: {host, report, port_requests, one_shot}.
importScripts("config.js");

function viaPort(requests) {
  return new Promise((resolve) => {
    const replies = [];
    const port = chrome.runtime.connectNative(CONFIG.host);
    let next = 0;
    const sendNext = () => {
      if (next < requests.length) port.postMessage(requests[next++]);
    };
    port.onMessage.addListener((msg) => {
      replies.push(msg);
      if (replies.length === requests.length) resolve({replies, disconnected: false});
      else sendNext();
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({replies, disconnected: true, error});
    });
    sendNext();
  });
}

async function oneShot(requests) {
  const replies = [];
  for (const r of requests) {
    try {
      replies.push(await chrome.runtime.sendNativeMessage(CONFIG.host, r));
    } catch (e) {
      replies.push({extension_error: String(e)});
    }
  }
  return replies;
}

async function run() {
  let result;
  try {
    const port = await viaPort(CONFIG.port_requests);
    const shot = await oneShot(CONFIG.one_shot);
    result = {port, one_shot: shot};
  } catch (e) {
    result = {extension_error: String(e)};
  }
  await fetch(CONFIG.report, {method: "POST", body: JSON.stringify(result)});
}

run();
