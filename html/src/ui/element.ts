// The Element Plus parts the application uses, imported from their own modules (the
// package's root module installs every component, which would put the whole library
// into the first screen), each with its own styles.
import type { App } from 'vue';
import { ElButton } from 'element-plus/es/components/button/index.mjs';
import { ElCheckbox } from 'element-plus/es/components/checkbox/index.mjs';
import { ElCheckboxGroup } from 'element-plus/es/components/checkbox/index.mjs';
import { ElConfigProvider } from 'element-plus/es/components/config-provider/index.mjs';
import { ElDialog } from 'element-plus/es/components/dialog/index.mjs';
import { ElIcon } from 'element-plus/es/components/icon/index.mjs';
import { ElImage } from 'element-plus/es/components/image/index.mjs';
import { ElInput } from 'element-plus/es/components/input/index.mjs';
import { ElInputNumber } from 'element-plus/es/components/input-number/index.mjs';
import { ElOption } from 'element-plus/es/components/select/index.mjs';
import { ElOptionGroup } from 'element-plus/es/components/select/index.mjs';
// ElRadio's install registers the group and the button too (theirs do nothing).
import { ElRadio } from 'element-plus/es/components/radio/index.mjs';
import { ElSelect } from 'element-plus/es/components/select/index.mjs';
import { ElSwitch } from 'element-plus/es/components/switch/index.mjs';
import { ElTag } from 'element-plus/es/components/tag/index.mjs';
import { ElAlert } from 'element-plus/es/components/alert/index.mjs';
import { ElForm } from 'element-plus/es/components/form/index.mjs';
import { ElFormItem } from 'element-plus/es/components/form/index.mjs';
import { ElMessage } from 'element-plus/es/components/message/index.mjs';
import { ElMessageBox } from 'element-plus/es/components/message-box/index.mjs';
import 'element-plus/es/components/button/style/css.mjs';
import 'element-plus/es/components/checkbox/style/css.mjs';
import 'element-plus/es/components/checkbox-group/style/css.mjs';
import 'element-plus/es/components/config-provider/style/css.mjs';
import 'element-plus/es/components/dialog/style/css.mjs';
import 'element-plus/es/components/icon/style/css.mjs';
import 'element-plus/es/components/image/style/css.mjs';
import 'element-plus/es/components/input/style/css.mjs';
import 'element-plus/es/components/input-number/style/css.mjs';
import 'element-plus/es/components/option/style/css.mjs';
import 'element-plus/es/components/option-group/style/css.mjs';
import 'element-plus/es/components/radio/style/css.mjs';
import 'element-plus/es/components/radio-button/style/css.mjs';
import 'element-plus/es/components/radio-group/style/css.mjs';
import 'element-plus/es/components/select/style/css.mjs';
import 'element-plus/es/components/switch/style/css.mjs';
import 'element-plus/es/components/tag/style/css.mjs';
import 'element-plus/es/components/alert/style/css.mjs';
import 'element-plus/es/components/form/style/css.mjs';
import 'element-plus/es/components/form-item/style/css.mjs';
import 'element-plus/es/components/message/style/css.mjs';
import 'element-plus/es/components/message-box/style/css.mjs';

export { ElMessage, ElMessageBox };

const components = [ElButton, ElCheckbox, ElCheckboxGroup, ElConfigProvider, ElDialog, ElIcon, ElImage, ElInput, ElInputNumber, ElOption, ElOptionGroup, ElRadio, ElSelect, ElSwitch, ElTag, ElAlert, ElForm, ElFormItem];

export function installElementPlus(app: App): void {
  for (const c of components) app.use(c);
}
