// The live view: pictures from /frame.jpg, each with its overlay in a header,
// drawn on a canvas with the overlay on top (each layer can be switched off);
// the event list from /events; the figures from /view.json. The pipeline's
// state (running, idle, stuck, gone) is in the overlay too: when it is not
// running, the picture on show is an old one, without boxes, and says so.
'use strict';

const canvas = document.getElementById('picture');
const context = canvas.getContext('2d');
const layers = {
  picture: document.getElementById('layer-picture'),
  boxes: document.getElementById('layer-boxes'),
  zones: document.getElementById('layer-zones'),
};
const note = document.getElementById('picture-note');
let lastPicture = null;
let lastOverlay = null;
let pictureInterval = 200;
// What each state but running means, over the last picture.
const stateText = {
  idle: 'idle: no frame comes to upflowd',
  stuck: 'stuck: upflowd takes no frame',
  gone: 'gone: upflowd is not there',
};

function draw() {
  context.fillStyle = '#000';
  context.fillRect(0, 0, canvas.width, canvas.height);
  if (lastPicture && layers.picture.checked) {
    context.drawImage(lastPicture, 0, 0, canvas.width, canvas.height);
  }
  if (!lastOverlay) {
    return;
  }
  if (layers.zones.checked) {
    context.fillStyle = 'rgba(230, 40, 40, 0.25)';
    context.strokeStyle = 'rgb(230, 40, 40)';
    context.lineWidth = 1;
    for (const z of lastOverlay.zones) {
      context.fillRect(z.x1, z.y1, z.x2 - z.x1, z.y2 - z.y1);
      context.strokeRect(z.x1 + 0.5, z.y1 + 0.5, z.x2 - z.x1 - 1, z.y2 - z.y1 - 1);
    }
  }
  if (layers.boxes.checked) {
    context.strokeStyle = 'rgb(40, 230, 80)';
    context.fillStyle = 'rgb(40, 230, 80)';
    context.lineWidth = 2;
    context.font = '12px sans-serif';
    for (const o of lastOverlay.objects) {
      context.strokeRect(o.x, o.y, o.width, o.height);
      const label = o.id + ': ' + o.age + 'f';
      context.fillText(label, o.x, o.y > 14 ? o.y - 3 : o.y + o.height + 12);
    }
  }
  const state = lastOverlay.state || 'running';
  if (state !== 'running') {
    context.fillStyle = 'rgba(20, 23, 26, 0.75)';
    context.fillRect(0, canvas.height / 2 - 24, canvas.width, 48);
    context.fillStyle = 'rgb(255, 112, 112)';
    context.font = 'bold 20px sans-serif';
    context.textAlign = 'center';
    context.fillText(stateText[state] || state, canvas.width / 2, canvas.height / 2 + 7);
    context.textAlign = 'start';
  }
  // What the page shows, for the people and programs that look at it.
  canvas.dataset.frame = String(lastOverlay.frame);
  canvas.dataset.state = state;
  canvas.dataset.boxes = JSON.stringify(layers.boxes.checked ? lastOverlay.objects : []);
}

async function nextPicture() {
  try {
    const response = await fetch('/frame.jpg', {cache: 'no-store'});
    if (response.ok) {
      const overlay = JSON.parse(response.headers.get('X-Upflow-Overlay') || 'null');
      const bitmap = await createImageBitmap(await response.blob());
      if (lastPicture && lastPicture.close) {
        lastPicture.close();
      }
      lastPicture = bitmap;
      lastOverlay = overlay;
      note.textContent = '';
      draw();
    } else {
      note.textContent = (await response.text()).trim();
    }
  } catch (error) {
    note.textContent = 'no connection';
  }
  setTimeout(nextPicture, pictureInterval);
}

for (const box of Object.values(layers)) {
  box.addEventListener('change', draw);
}

async function nextFigures() {
  try {
    const response = await fetch('/view.json', {cache: 'no-store'});
    const view = await response.json();
    const state = document.getElementById('state');
    state.textContent = view.state;
    state.className = 'state ' + view.state;
    document.getElementById('fps').textContent = view.fps.toFixed(1);
    document.getElementById('objects').textContent = view.objects;
    document.getElementById('frames').textContent = view.frames;
    document.getElementById('restarts').textContent = view.restarts;
    pictureInterval = Math.max(33, 1000 / view.pictureFps);
  } catch (error) {
    const state = document.getElementById('state');
    state.textContent = 'no connection';
    state.className = 'state unreachable';
  }
  setTimeout(nextFigures, 1000);
}

const eventList = document.getElementById('events');
const keptEvents = 200;

function describe(event) {
  switch (event.type) {
    case 'appear':
    case 'leave':
      return `${event.type} #${event.id} at frame ${event.frame}: ${event.width}\u00d7${event.height} at (${event.x}, ${event.y})` +
          (event.reason ? ` (${event.reason})` : '');
    case 'missed':
      return `missed ${event.frames} lists from frame ${event.frame}`;
    case 'restart':
      return 'upflowd restarted';
    case 'status':
      return `pipeline ${event.state}` + (event.lastFrame !== null ? ` (last frame ${event.lastFrame})` : '');
    default:
      return JSON.stringify(event);
  }
}

// With a history on the camera, the stream starts with the last stored
// events and, after a reconnect, resends what the page missed: an appear or
// a leave it already lists is not listed twice.
const listed = new Set();
const source = new EventSource('/events');
source.onmessage = (message) => {
  const event = JSON.parse(message.data);
  if (event.eventId && (event.type === 'appear' || event.type === 'leave')) {
    const key = event.type + ' ' + event.eventId;
    if (listed.has(key)) {
      return;
    }
    listed.add(key);
    if (listed.size > 4 * keptEvents) {
      listed.delete(listed.values().next().value);
    }
  }
  const item = document.createElement('li');
  item.className = event.type + (event.state ? ' ' + event.state : '') + (event.stored ? ' stored' : '');
  item.dataset.type = event.type;
  const at = event.unixTime ? new Date(event.unixTime * 1000) : new Date();
  // A stored event of another day says its day.
  const stamp = at.toDateString() === new Date().toDateString() ? at.toLocaleTimeString() : at.toLocaleString();
  item.textContent = stamp + '  ' + describe(event);
  eventList.insertBefore(item, eventList.firstChild);
  while (eventList.children.length > keptEvents) {
    eventList.removeChild(eventList.lastChild);
  }
};

// The link to the history page, where the watch keeps one.
fetch('/api/history/session', {cache: 'no-store'}).then((response) => {
  document.getElementById('history-link').hidden = !response.ok;
}, () => {});

nextFigures();
nextPicture();
