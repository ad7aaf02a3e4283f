// The page's state: the one owner of what the page knows of the table and
// its live figures.  The rest of the page reads it and changes it only
// through the functions below.
//
// Every request is stamped when it starts and every operation's reply when
// it arrives, from one counter, so stamps order what the page learnt:
// - a table older than the one shown is dropped (a poll that left before a
//   stop but came back after it would show the forwarding running again);
// - a reading asked for before the last change of a row does not judge
//   that row (a health reading from before a resume would call the fresh
//   relay gone).
export function createStore() {
  return {
    clock: 0,
    table: {},           // the running_socats shown
    order: [],           // its keys in table order
    tableAt: 0,          // stamp of the reply the table came from
    changedAt: {},       // port -> stamp of the last operation reply on it
    health: {},          // port -> its /forwarding_health member
    healthAt: 0,
    trafficSeen: {},     // port -> whether the last traffic report had it
    trafficAt: 0,
    trafficText: {},     // port -> {in, out} as the server formats them
    rates: {},           // port -> per-minute rates from the server's history
    liveRate: {},        // port -> the rate between the last two totals
    lastTotals: {},      // port -> {t, in, out}
  };
}

export function stamp(store) { return ++store.clock; }

// Takes the table of a reply stamped `at`; false, and nothing changes, when
// the table shown is newer.
export function takeTable(store, socats, keys, at) {
  if (!socats || at < store.tableAt) return false;
  store.tableAt = at;
  store.table = socats;
  store.order = keys && keys.length === Object.keys(socats).length ? keys : Object.keys(socats);
  return true;
}

// An operation on `ports` has answered: what was asked before now is older
// than the rows it touched.
export function noteChange(store, ports) {
  const at = stamp(store);
  for (const p of ports) store.changedAt[String(p)] = at;
  return at;
}

export function takeHealth(store, readings, at) {
  if (at < store.healthAt) return;
  store.health = readings;
  store.healthAt = at;
}

export function takeTraffic(store, report, at) {
  if (at < store.trafficAt) return;
  store.trafficAt = at;
  store.trafficSeen = {};
  for (const port of store.order) store.trafficSeen[port] = port in report;
  for (const [port, d] of Object.entries(report))
    store.trafficText[port] = { in: d.traffic_in_total, out: d.traffic_out_total };
}

// The rate of each forwarding between this table's totals and the last.
export function takeTotals(store, socats, now) {
  for (const [port, info] of Object.entries(socats)) {
    const prev = store.lastTotals[port];
    const cur = { t: now, in: info.traffic_in_total || 0, out: info.traffic_out_total || 0 };
    if (prev && now > prev.t)
      store.liveRate[port] = Math.max(0, cur.in - prev.in + cur.out - prev.out) / ((now - prev.t) / 1000);
    store.lastTotals[port] = cur;
  }
}

// What the page knows of a row beyond its record; readings older than the
// row's last change are left out.
export function extrasOf(store, port) {
  const changed = store.changedAt[port] || 0;
  return {
    health: store.healthAt > changed ? store.health[port] : undefined,
    trafficSeen: store.trafficAt > changed ? store.trafficSeen[port] : undefined,
    trafficText: store.trafficText[port],
    rates: store.rates[port],
    liveRate: store.liveRate[port],
  };
}
