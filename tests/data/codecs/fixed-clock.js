// Holds the clock at 2024-01-01 for the fixture writers, whose movie headers hold the time of
// writing, so every run gives the same bytes. Require it before the writer's package.
'use strict';
const RealDate = Date;
const FIXED_TIME = RealDate.UTC(2024, 0, 1);
global.Date = class extends RealDate {
  constructor(...args) { super(...(args.length ? args : [FIXED_TIME])); }
  static now() { return FIXED_TIME; }
};
