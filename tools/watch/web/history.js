// The history page: the stored events newest first, a page at a time (each
// page asks for the events before the last one of the page before), within
// a time range when one is given; a day's timeline with a mark for each
// event; an event's picture and facts; export and deletion. Deleting sends
// the token the live view gives its own pages (X-Upflow-Token).
'use strict';

const pageSize = 24;
const $ = (id) => document.getElementById(id);
let session = {canDelete: false, token: null, why: 'unknown', pictures: true};
// The "before" of each page shown so far: [undefined, next of page 1, ...].
let pageStarts = [undefined];
let pageIndex = 0;
let shown = [];  // the events of the page on show

function say(text, bad) {
  $('message').textContent = text;
  $('message').className = bad ? 'bad' : '';
}

function when(seconds) {
  return seconds === null || seconds === undefined ? '' : new Date(seconds * 1000).toLocaleString();
}

function duration(e) {
  if (e.end === null) {
    return 'still in the scene';
  }
  const s = e.end - e.start;
  return s < 60 ? s.toFixed(1) + ' s' : Math.floor(s / 60) + ' min ' + Math.round(s % 60) + ' s';
}

// The range of the filter, in seconds since 1970 (either may be missing).
function range() {
  const value = (id) => ($(id).value ? new Date($(id).value).getTime() / 1000 : undefined);
  return {since: value('since'), until: value('until')};
}

function query(params) {
  const parts = [];
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) {
      parts.push(name + '=' + encodeURIComponent(value));
    }
  }
  return parts.length ? '?' + parts.join('&') : '';
}

async function answer(response) {
  if (!response.ok) {
    throw new Error((await response.text()).trim() || 'error ' + response.status);
  }
  return response.json();
}

async function history(params) {
  return answer(await fetch('/api/history' + query(params), {cache: 'no-store'}));
}

function card(e) {
  const item = document.createElement('li');
  item.dataset.eventId = e.eventId;
  item.dataset.start = String(e.start);
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'open';
  open.title = 'open the event';
  if (e.picture) {
    const img = document.createElement('img');
    img.src = '/' + e.picture;
    img.alt = 'event ' + e.eventId;
    img.loading = 'lazy';
    open.appendChild(img);
  } else {
    const none = document.createElement('span');
    none.className = 'no-picture';
    none.textContent = session.pictures ? 'no picture' : 'no pictures in this build';
    open.appendChild(none);
  }
  open.addEventListener('click', () => openEvent(e));
  item.appendChild(open);
  const facts = document.createElement('div');
  facts.className = 'facts';
  facts.textContent = when(e.start) + ' \u00b7 #' + e.id + ' \u00b7 ' + duration(e) +
      (e.reason ? ' \u00b7 ' + e.reason : '');
  item.appendChild(facts);
  if (session.canDelete) {
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'danger delete';
    remove.textContent = 'delete';
    remove.addEventListener('click', () => deleteEvents({event: e.eventId}, 'event ' + e.eventId));
    item.appendChild(remove);
  }
  return item;
}

async function showPage() {
  const {since, until} = range();
  try {
    const page = await history({since, until, limit: pageSize, before: pageStarts[pageIndex]});
    shown = page.events;
    const list = $('history');
    list.replaceChildren(...shown.map(card));
    if (!shown.length) {
      const empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = pageIndex ? 'no older events' : 'no events stored in this range';
      list.appendChild(empty);
    }
    pageStarts.length = pageIndex + 1;
    if (page.next !== null) {
      pageStarts.push(page.next);
    }
    $('older').disabled = page.next === null;
    $('newer').disabled = pageIndex === 0;
    $('page-number').textContent = 'page ' + (pageIndex + 1);
    $('export').href = '/api/history/export' + query({since, until});
  } catch (error) {
    say('cannot read the history: ' + error.message, true);
  }
}

function firstPage() {
  pageStarts = [undefined];
  pageIndex = 0;
  return showPage();
}

// Midnight (local time) of the day in the day field, in seconds.
function dayStart() {
  const [y, m, d] = $('day').value.split('-').map(Number);
  return new Date(y, m - 1, d).getTime() / 1000;
}

function setDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  $('day').value = date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
}

async function showTimeline() {
  const start = dayStart();
  const end = new Date((start + 36 * 3600) * 1000);  // a day of 23 or 25 hours too
  end.setHours(0, 0, 0, 0);
  const stop = end.getTime() / 1000;
  const line = $('timeline');
  try {
    let events = [];
    let before;
    for (let pages = 0; pages < 20; ++pages) {
      const page = await history({since: start, until: stop, limit: 1000, before});
      events = events.concat(page.events);
      if (page.next === null) {
        break;
      }
      before = page.next;
    }
    const marks = events.map((e) => {
      const mark = document.createElement('button');
      mark.type = 'button';
      mark.className = 'mark';
      mark.dataset.eventId = e.eventId;
      mark.style.left = (100 * (e.start - start) / (stop - start)).toFixed(3) + '%';
      mark.title = when(e.start) + ' #' + e.id;
      mark.addEventListener('click', () => openEvent(e));
      return mark;
    });
    line.replaceChildren(...marks);
    $('day-count').textContent = events.length + (events.length === 1 ? ' event' : ' events');
  } catch (error) {
    say('cannot read the history: ' + error.message, true);
  }
}

function openEvent(e) {
  const img = $('event-picture');
  img.hidden = !e.picture;
  $('event-no-picture').hidden = Boolean(e.picture);
  if (e.picture) {
    img.src = '/' + e.picture;
  } else {
    img.removeAttribute('src');
  }
  const facts = [
    ['event', e.eventId],
    ['object', '#' + e.id],
    ['start', when(e.start)],
    ['end', e.end === null ? 'still in the scene' : when(e.end)],
    ['duration', duration(e)],
    ['frames', e.frames === null ? 'from frame ' + e.firstFrame : e.frames + ' from frame ' + e.firstFrame],
    ['box', e.box.width + '\u00d7' + e.box.height + ' at (' + e.box.x + ', ' + e.box.y + ')'],
    ['reason', e.reason || (e.end === null ? '' : 'gone')],
  ];
  const list = $('event-facts');
  list.replaceChildren();
  for (const [name, value] of facts) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.dataset.fact = name;
    list.append(dt, dd);
  }
  const remove = $('event-delete');
  remove.hidden = !session.canDelete;
  remove.onclick = async () => {
    if (await deleteEvents({event: e.eventId}, 'event ' + e.eventId)) {
      $('event').close();
    }
  };
  $('event').dataset.eventId = e.eventId;
  $('event').showModal();
}

async function deleteEvents(params, what) {
  if (!confirm('Delete ' + what + '? Its pictures go with it.')) {
    return false;
  }
  try {
    const response = await fetch('/api/history/delete' + query(params),
        {method: 'POST', headers: {'X-Upflow-Token': session.token}});
    const result = await answer(response);
    say('deleted ' + result.deleted + (result.deleted === 1 ? ' event' : ' events'));
  } catch (error) {
    say('not deleted: ' + error.message, true);
    return false;
  }
  await Promise.all([showPage(), showTimeline()]);
  return true;
}

async function start() {
  try {
    session = await answer(await fetch('/api/history/session', {cache: 'no-store'}));
  } catch (error) {
    say('cannot reach the live view: ' + error.message, true);
  }
  $('delete-range').hidden = !session.canDelete;
  $('delete-note').textContent = session.canDelete ? '' : session.why;
  const hours = $('hours');
  for (let h = 0; h <= 24; h += 3) {
    const tick = document.createElement('span');
    tick.style.left = (100 * h / 24) + '%';
    tick.textContent = String(h).padStart(2, '0') + ':00';
    hours.appendChild(tick);
  }
  // The day of the newest event, or today.
  let newest = null;
  try {
    newest = (await history({limit: 1})).events[0] || null;
  } catch (error) {
    say('cannot read the history: ' + error.message, true);
  }
  setDay(newest ? new Date(newest.start * 1000) : new Date());
  await Promise.all([firstPage(), showTimeline()]);
  document.body.dataset.ready = 'yes';
}

$('range').addEventListener('submit', (event) => {
  event.preventDefault();
  firstPage();
});
$('clear').addEventListener('click', () => {
  $('since').value = '';
  $('until').value = '';
  firstPage();
});
$('older').addEventListener('click', () => {
  if (pageIndex + 1 < pageStarts.length) {
    ++pageIndex;
    showPage();
  }
});
$('newer').addEventListener('click', () => {
  if (pageIndex > 0) {
    --pageIndex;
    showPage();
  }
});
$('delete-range').addEventListener('click', () => {
  const {since, until} = range();
  if (since === undefined && until === undefined) {
    say('choose a range (from, to) to delete', true);
    return;
  }
  deleteEvents({since, until}, 'every event of ' + ($('since').value || 'the start') + ' to ' +
      ($('until').value || 'now'));
});
$('day').addEventListener('change', showTimeline);
for (const [id, step] of [['day-before', -1], ['day-after', 1]]) {
  $(id).addEventListener('click', () => {
    const d = new Date(dayStart() * 1000);
    d.setDate(d.getDate() + step);
    setDay(d);
    showTimeline();
  });
}
$('event-close').addEventListener('click', () => $('event').close());

start();
