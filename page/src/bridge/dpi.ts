// Window sizes in logical pixels (what the page lays out in) and physical pixels (what the screen
// has). Logical = physical / scale factor.

export class LogicalSize {
  readonly type = "Logical";
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}

  toPhysical(scaleFactor: number): PhysicalSize {
    return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
  }

  toJSON(): { width: number; height: number } {
    return { width: this.width, height: this.height };
  }
}

export class PhysicalSize {
  readonly type = "Physical";
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}

  toLogical(scaleFactor: number): LogicalSize {
    return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
  }

  toJSON(): { width: number; height: number } {
    return { width: this.width, height: this.height };
  }
}

export class PhysicalPosition {
  readonly type = "Physical";
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}

  toJSON(): { x: number; y: number } {
    return { x: this.x, y: this.y };
  }
}
