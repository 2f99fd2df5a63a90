// Drives upflow-watch --onvif with the npm package "onvif", a client that
// nobody here wrote: connect with credentials, read the device information
// and the event properties, take a pull point and pull until IsMotion went
// true and then false, renew, unsubscribe; the same with HTTP Digest; then
// WS-Discovery. Prints one JSON line per step and per message received, each
// with its time in seconds since the start; the harness waits for the line
// {"what":"subscribed"} before it starts the scene.
//   node onvif_client.js MODULES HOST PORT USER PASSWORD
'use strict';

const [modules, host, port, username, password] = process.argv.slice(2);
const onvif = require(require('path').join(modules, 'onvif'));

const start = Date.now();
function log(what, fields) {
  console.log(JSON.stringify(Object.assign({t: (Date.now() - start) / 1000, what}, fields || {})));
}
function fail(step, error) {
  log('error', {step, error: String(error && error.message || error)});
  process.exit(1);
}
const call = (cam, name, ...args) => new Promise((resolve, reject) =>
  cam[name](...args, (error, result) => (error ? reject(error) : resolve(result))));

// The topics below the TopicSet that carry a MessageDescription, as paths.
function topicPaths(node, path, out) {
  if (node === null || typeof node !== 'object') return out;
  for (const [key, value] of Object.entries(node)) {
    if (key === '$') continue;
    if (key === 'messageDescription') { out.push(path.join('/')); continue; }
    topicPaths(value, path.concat(key.replace(/^[^:]*:/, '')), out);
  }
  return out;
}

function items(list) {
  const out = {};
  for (const item of [].concat(list || [])) {
    const attributes = item.$ || item;
    out[attributes.Name || attributes.name] = attributes.Value !== undefined ? attributes.Value : attributes.value;
  }
  return out;
}

function describe(message) {
  const topic = message.topic && (message.topic._ || message.topic);
  const inner = message.message && message.message.message;
  const attributes = (inner && inner.$) || {};
  return {
    topic: String(topic),
    operation: attributes.PropertyOperation || null,
    utcTime: attributes.UtcTime ? new Date(attributes.UtcTime).toISOString() : null,
    source: items(inner && inner.source && inner.source.simpleItem),
    key: items(inner && inner.key && inner.key.simpleItem),
    data: items(inner && inner.data && inner.data.simpleItem),
  };
}

async function pullMotion(cam) {
  const seen = [];
  const deadline = Date.now() + 240000;
  while (Date.now() < deadline) {
    const result = await call(cam, 'pullMessages', {messageLimit: 10});
    for (const message of [].concat(result.notificationMessage || [])) {
      const m = describe(message);
      log('message', m);
      if (m.topic.endsWith('CellMotionDetector/Motion')) seen.push(m.data.IsMotion);
      const on = seen.indexOf(true);
      if (on >= 0 && seen.indexOf(false, on) > on) return;
    }
  }
  throw new Error('no IsMotion true then false within 240 s');
}

async function main() {
  const cam = new onvif.Cam({hostname: host, port: Number(port), username, password, autoconnect: false,
                             timeout: 90000});
  await call(cam, 'connect');
  log('connected', {profiles: (cam.profiles || []).map((p) => p.$ ? p.$.token : p.token)});
  const info = await call(cam, 'getDeviceInformation');
  log('deviceInformation', info);
  const uri = await call(cam, 'getStreamUri', {protocol: 'RTSP'});
  log('streamUri', {uri: uri.uri});
  const properties = await call(cam, 'getEventProperties');
  log('eventProperties', {topics: topicPaths(properties.topicSet, [], [])});
  const subscription = await call(cam, 'createPullPointSubscription');
  log('subscribed', {address: subscription.subscriptionReference.address.href});
  await pullMotion(cam);
  const renewed = await call(cam, 'renew', {});
  log('renewed', {terminationTime: new Date(renewed.terminationTime).toISOString()});
  await call(cam, 'unsubscribe');
  log('unsubscribed');

  // HTTP Digest instead of the user token.
  const digest = new onvif.Cam({hostname: host, port: Number(port), username, password, autoconnect: false,
                                useWSSecurity: false});
  await call(digest, 'connect');
  const digestInfo = await call(digest, 'getDeviceInformation');
  log('digestDeviceInformation', {serialNumber: digestInfo.serialNumber});

  const wrong = new onvif.Cam({hostname: host, port: Number(port), username, password: password + 'x',
                               autoconnect: false});
  await call(wrong, 'getSystemDateAndTime');
  try {
    await call(wrong, 'getDeviceInformation');
    log('wrongPasswordAccepted');
  } catch (error) {
    log('wrongPasswordRefused', {error: String(error.message).slice(0, 200)});
  }

  const found = await new Promise((resolve, reject) =>
    onvif.Discovery.probe({timeout: 4000, resolve: false}, (error, cams) =>
      (error && !(cams && cams.length) ? reject(error) : resolve(cams || []))));
  for (const device of found) {
    const match = device.probeMatches.probeMatch;
    log('discovered', {address: match.endpointReference.address, xaddrs: match.XAddrs, scopes: match.scopes});
  }
  log('done');
}

main().catch((error) => fail('client', error));
